#include <Vorn/ServiceDiscovery/CliRegistry.h>

#include <Vorn/Async/ProcessCaller.h>
#include <Vorn/Console/CmdLine/CmdLine.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/Variant.h>

namespace Vorn::ServiceDiscovery {

namespace {

/// Every placeholder, left to right; the scan goes on behind each insertion, so a placeholder
/// inside the inserted text stays as it is.
std::string replacePlaceholder(std::string text, const std::string& placeholder, const std::string& value)
{
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
    return text;
}

} // namespace

CliRegistry::CliRegistry(std::shared_ptr<Vorn::Log::ILog> log, const std::string& program,
                         const std::string& registerArguments, const std::string& unregisterArguments,
                         const std::string& listArguments, std::chrono::seconds timeout)
    : m_log(std::move(log)), m_program(program), m_registerArguments(registerArguments),
      m_unregisterArguments(unregisterArguments), m_listArguments(listArguments), m_timeout(timeout)
{
}

std::string CliRegistry::callRegistry(const std::string& arguments)
{
    if (m_log->levelEnabled(Vorn::Log::Level::Trace)) {
        m_log->trace("Calling Service Registry CLI", Vorn::Log::hidePrivateStringInJson(arguments),
                     Vorn::Log::DataType::Text);
    }
    Vorn::Async::ProcessCaller::Output result;
    try {
        result = Vorn::Async::ProcessCaller::callSeparated(m_program, arguments, m_timeout);
    } catch (const std::exception& e) {
        throw GenericException(format("Error while executing the Service Registry CLI | error=%s", e.what()));
    }
    if (!result.errors.empty()) {
        m_log->warning("Service Registry CLI wrote to its error output", result.errors.substr(0, 4096),
                       Vorn::Log::DataType::Text);
    }
    if (m_log->levelEnabled(Vorn::Log::Level::Trace)) {
        m_log->trace("Returned from Service Registry CLI");
    }
    return result.output;
}

int32_t CliRegistry::registerService(const Service& service)
{
    const std::string arguments =
        replacePlaceholder(m_registerArguments, "%json%", Vorn::Console::CmdLine::escapeParam(service.toJson()));
    const std::string output = callRegistry(arguments);
    m_log->notice(format("Service registered in the Service Registry | service=%s", service.reference.c_str()));
    if (service.port != 0) {
        return service.port;
    }
    int port = 0;
    try {
        // A number beyond 32 bits is refused, not cut to its low bits (which may look like a port).
        port = Vorn::Json::parse(output).value<int>("port", 0);
    } catch (const std::exception& e) {
        throw GenericException(format("Error while parsing the Service Registry register result | error=%s | output=%s",
                                      e.what(), output.substr(0, 256).c_str()));
    }
    if (port < 1 || port > 65535) {
        throw GenericException(format("Error while parsing the Service Registry register result | error=port out "
                                      "of range | output=%s",
                                      output.substr(0, 256).c_str()));
    }
    return port;
}

void CliRegistry::unregisterService(const std::string& reference)
{
    callRegistry(
        replacePlaceholder(m_unregisterArguments, "%reference%", Vorn::Console::CmdLine::escapeParam(reference)));
    m_log->notice(format("Service unregistered from the Service Registry | service=%s", reference.c_str()));
}

std::string CliRegistry::listServices()
{
    return callRegistry(m_listArguments);
}

} // namespace Vorn::ServiceDiscovery
