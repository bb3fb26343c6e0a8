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

/// The reply's "port": a JSON integer, or a string of decimal digits alone (as a registry that
/// quotes its numbers writes it). A boolean or a number with text around it is no port.
int64_t portOfReply(const std::string& output)
{
    const Vorn::Variant reply = Vorn::Json::parseWhole(output);
    const Vorn::Variant& port = reply["port"];
    if (port.isInteger()) {
        return static_cast<int64_t>(port);
    }
    if (port.isString()) {
        const std::string text = static_cast<std::string>(port);
        if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
            return std::stoi(text);
        }
    }
    throw GenericException(format("The port is not a whole number | port=%s", port.toJson().c_str()));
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
    // An argument ends at a NUL byte: the tool would see another reference or record than the
    // one asked for, and act on it.
    if (const std::size_t nul = arguments.find('\0'); nul != std::string::npos) {
        throw GenericException(format("A Service Registry CLI argument holds a NUL byte | position=%zu", nul));
    }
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
    int64_t port = 0;
    try {
        // A number beyond 32 bits is refused, not cut to its low bits (which may look like a port).
        port = portOfReply(output);
    } catch (const std::exception& e) {
        throw GenericException(format("Error while parsing the Service Registry register result | error=%s | output=%s",
                                      e.what(), output.substr(0, 256).c_str()));
    }
    if (port < 1 || port > 65535) {
        throw GenericException(format("Error while parsing the Service Registry register result | error=port out "
                                      "of range | output=%s",
                                      output.substr(0, 256).c_str()));
    }
    return static_cast<int32_t>(port);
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
