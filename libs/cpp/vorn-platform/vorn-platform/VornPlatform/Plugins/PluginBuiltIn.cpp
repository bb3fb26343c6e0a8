/*
 * Built-in services are dispatched by reference. addService binds each service to m_impl and files
 * each new reference both in a map and in an ordered list. call and callText find the service and
 * run the operation while a TextReply scope is alive, which lets an operation hand its reply over
 * as text. call turns the reply into a Variant, and callText turns it into JSON text. init builds
 * the registration reply from the ordered list.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/ReplyMeter.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

namespace VornPlatform::Plugins {

Vorn::ServiceLocator& PluginBuiltInImpl::serviceLocator()
{
    // The locator is null when the plug-in was built without one, which is the constructor's
    // default.
    if (m_locator == nullptr) {
        throw Vorn::InvalidOperationException("Built-in plug-in has no service locator");
    }
    return *m_locator;
}

PluginBuiltIn::PluginBuiltIn(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log,
                             std::shared_ptr<LogFilter> logFilter, Vorn::ServiceLocator* locator)
    : PluginAbstract(std::move(log), std::move(logFilter)), m_impl(manager, locator)
{
}

PluginBuiltIn::~PluginBuiltIn() = default;

void PluginBuiltIn::addService(std::shared_ptr<Vorn::Platform::Service> service)
{
    // Binding happens before the duplicate check, so a service whose reference is already filed is
    // still bound to m_impl but is not kept.
    service->_onAddedToPlugin(m_impl);
    // try_emplace keeps the first service filed under a reference; only a new reference is
    // appended, so init lists each reference once, in the order it was added.
    if (m_serviceTable.try_emplace(service->reference(), service).second) {
        m_ordered.push_back(std::move(service));
    }
}

Vorn::Platform::Service& PluginBuiltIn::service(const std::string& reference) const
{
    const auto found = m_serviceTable.find(reference);
    if (found == m_serviceTable.end()) {
        throw Vorn::GenericException(
            Vorn::format("Service not found | reference=%s", Vorn::Platform::echoedText(reference).c_str()));
    }
    return *found->second;
}

Vorn::Variant PluginBuiltIn::call(const std::string& reference, const std::string& operation, const std::string& params)
{
    // Its caller wants the value: an operation answering with text answers with a value as ever, read
    // from the text it made (not from a copy of it).
    Vorn::Platform::Service::TextReply asText;
    Vorn::Variant result = service(reference).call(operation, params);
    // A null result with text taken means the operation answered through the text, so that text is
    // the reply.
    if (std::optional<std::string> text = asText.take(); text && result.isNull()) {
        return Vorn::Json::parse(*text);
    }
    // Any other string result is read as JSON envelope text.
    if (result.isString()) {
        return Vorn::Json::parse(result.string());
    }
    return result;
}

std::string PluginBuiltIn::callText(const std::string& reference, const std::string& operation,
                                    const std::string& params)
{
    // An operation that answers with text hands that text on, its envelope written around it: the
    // reply is made once.
    Vorn::Platform::Service::TextReply asText;
    Vorn::Variant result = service(reference).call(operation, params);
    if (std::optional<std::string> text = asText.take(); text && result.isNull()) {
        // The captured text goes on unparsed.
        return std::move(*text);
    }
    // The reply's text is made here.
    const Vorn::ReplyMeter::Armed making;
    if (!result.isString()) {
        return result.toJson();
    }
    // Text is passed on as it is only when a result code is found and it is not
    // resultServiceError; text with no code found, or with a service error, is parsed and written
    // again.
    const std::optional<int> code = EnvelopeScanner::result(result.string());
    if (code && *code != Vorn::Platform::Envelope::resultServiceError) {
        // The copy counts as the reply's bytes until the value is gone.
        Vorn::ReplyMeter::taken(result.string().size());
        std::string text(result.string());
        // Resetting the variant frees the original before givenBack, so the extra count covers
        // only the time both strings exist.
        result = Vorn::Variant();
        Vorn::ReplyMeter::givenBack(text.size());
        return text;
    }
    return Vorn::Json::parse(result.string()).toJson();
}

Vorn::Variant PluginBuiltIn::init(const std::string&)
{
    // The init JSON is ignored; services are listed in m_ordered order.
    Vorn::Variant services = Vorn::Variant::makeVector();
    for (const auto& service : m_ordered) {
        Vorn::Variant record = Vorn::Variant::makeMap();
        record.setAt("reference", service->reference());
        record.setAt("interfaces", service->interfaces());
        services.push_back(std::move(record));
    }
    Vorn::Variant data = Vorn::Variant::makeMap();
    // Name and description both come from m_impl, which answers pluginName for each; version is an
    // empty string.
    data.setAt("name", m_impl.name());
    data.setAt("description", m_impl.description());
    data.setAt("version", std::string());
    data.setAt("quitEvent", 0);
    data.setAt("services", std::move(services));
    Vorn::Variant reply = Vorn::Variant::makeMap();
    reply.setAt("result", 0);
    reply.setAt("data", std::move(data));
    return reply;
}

} // namespace VornPlatform::Plugins
