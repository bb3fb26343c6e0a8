#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Platform/BootWaits.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>

namespace VornPlatform::Plugins {

using Vorn::Log::DataType;
using Vorn::Log::Level;

namespace {

/// The reply as logged: nothing for an empty value.
std::string envelopeText(const Vorn::Variant& envelope)
{
    return envelope.empty() ? std::string() : envelope.toJson();
}

const std::string& envelopeText(const std::string& envelope)
{
    return envelope;
}

/// Parameters any service can take apart, whoever calls: UTF-8 text, as JSON is, nested no deeper than
/// a reply that carries them back can be read. A service gets no call it could not answer readably.
void checkParams(const std::string& params)
{
    if (Vorn::Json::nestsDeeperThan(params, Vorn::Platform::maxParamsDepth)) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("Invalid parameters | error=nested deeper than %d levels", Vorn::Platform::maxParamsDepth),
            Vorn::Variant(), {});
    }
    if (!Vorn::isUtf8(params)) {
        throw Vorn::Platform::InvalidOperationException("Invalid parameters | error=the text is no UTF-8",
                                                        Vorn::Variant(), {});
    }
}

} // namespace

ServiceProxy::ServiceProxy(const std::shared_ptr<PluginAbstract>& plugin, std::shared_ptr<Vorn::Log::ILog> log,
                           std::shared_ptr<LogFilter> logFilter)
    : m_logFilter(std::move(logFilter)), m_log(std::move(log)), m_plugin(plugin)
{
}

std::shared_ptr<PluginAbstract> ServiceProxy::pluginForCall() const
{
    std::shared_ptr<PluginAbstract> plugin = m_plugin.lock();
    if (!plugin) {
        throw Vorn::GenericException(Vorn::format("Service not found | reference=%s | error=its plugin was unloaded",
                                                  Vorn::Platform::echoedText(m_reference).c_str()));
    }
    return plugin;
}

template <class Envelope, class Invoke>
Envelope ServiceProxy::traced(const std::string& operation, const std::string& params, Invoke&& invoke)
{
    // With Trace off the only cost of tracing is this one level check.
    const bool tracing =
        m_log->levelEnabled(Level::Trace) && (!m_logFilter || m_logFilter->traced(m_reference, operation));
    std::chrono::steady_clock::time_point started;
    if (tracing) {
        const std::string message = Vorn::format("IN | %s::%s", m_reference.c_str(), operation.c_str());
        if (m_log->levelEnabled(Level::Trace)) {
            if (params == "{}" || params == "null") {
                m_log->trace(message);
            } else {
                m_log->trace(message, Vorn::Log::hidePrivateStringInJson(params), DataType::Json);
            }
        }
        started = std::chrono::steady_clock::now();
    }

    Envelope envelope;
    try {
        if (m_bootWaits && m_bootWaits->stopped() && !m_bootWaits->finished()) {
            // The boot is stopped and ends as soon as what runs returns: it starts nothing new.
            throw Vorn::GenericException("The boot was stopped: the call was not run");
        }
        checkParams(params);
        envelope = invoke();
    } catch (Vorn::Platform::ServiceException& error) {
        error.setOperation({m_reference, operation, "null"});
        if (m_log->levelEnabled(Level::Trace)) {
            m_log->trace(
                Vorn::format("OUT exception | %s::%s | %s", m_reference.c_str(), operation.c_str(), error.what()),
                Vorn::Log::hidePrivateStringInJson(error.data().toJson()), DataType::Json);
        }
        throw;
    } catch (const std::exception& error) {
        if (m_log->levelEnabled(Level::Trace)) {
            m_log->trace(
                Vorn::format("OUT exception | %s::%s | %s", m_reference.c_str(), operation.c_str(), error.what()));
        }
        throw Vorn::Platform::InternalServerErrorException(error.what(), Vorn::Variant(),
                                                           {m_reference, operation, "null"});
    }

    if (tracing && m_log->levelEnabled(Level::Trace)) {
        const int64_t elapsedMs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() /
            1000000;
        const std::string message =
            Vorn::format("OUT | %s::%s | %" PRId64 "ms", m_reference.c_str(), operation.c_str(), elapsedMs);
        const std::string text = envelopeText(envelope);
        if (text.empty()) {
            m_log->trace(message);
        } else {
            m_log->trace(message, Vorn::Log::hidePrivateStringInJson(text), DataType::Json);
        }
    }
    return envelope;
}

Vorn::Variant ServiceProxy::call(const std::string& operation, const std::string& params)
{
    return traced<Vorn::Variant>(operation, params, [&] {
        const std::shared_ptr<PluginAbstract> plugin = pluginForCall();
        const PluginAbstract::CallScope running(*plugin, m_reference, operation);
        // The reply counts against whoever asked for it, as its bytes are made.
        Api::ReplyBudget::BuildScope counting(Vorn::Platform::Caller::current());
        Vorn::Variant reply = plugin->call(m_reference, operation, params);
        counting.handOver();
        return reply;
    });
}

std::string ServiceProxy::callText(const std::string& operation, const std::string& params)
{
    return traced<std::string>(operation, params, [&] {
        const std::shared_ptr<PluginAbstract> plugin = pluginForCall();
        const PluginAbstract::CallScope running(*plugin, m_reference, operation);
        // The reply counts against whoever asked for it, as its bytes are made.
        Api::ReplyBudget::BuildScope counting(Vorn::Platform::Caller::current());
        std::string text = plugin->callText(m_reference, operation, params);
        // Whatever made it, the whole text is what the reply holds now: counted, or refused here.
        counting.settle(text.capacity());
        counting.handOver();
        return text;
    });
}

void ServiceProxy::callDroppingReply(const std::string& operation, const std::string& params)
{
    // Opened between the call this one is made in and this call's own count: it takes the reply the
    // call hands over when it returns, and drops it with the text.
    struct Dropped final : Vorn::ReplyMeter {
        void take(std::size_t) override {}
        void giveBack(std::size_t) noexcept override {}
        void settle(std::size_t) override {}
    } dropped;
    const Vorn::ReplyMeter::Scope dropping(&dropped);
    (void)callText(operation, params);
}

std::string ServiceProxy::callDataText(const std::string& operation, const std::string& params)
{
    std::string text = callText(operation, params);
    // Taking the data out (or writing it anew) is the reply's making.
    const Vorn::ReplyMeter::Armed making;
    // A success envelope as services write it: the data is the text between its head and its last
    // brace, taken out in place.
    constexpr std::string_view head = "{\"result\":0,\"data\":";
    if (text.size() > head.size() + 1 && std::string_view(text).substr(0, head.size()) == head && text.back() == '}' &&
        !Vorn::Json::hasTextAfterValue(std::string_view(text).substr(head.size(), text.size() - head.size() - 1))) {
        text.pop_back();
        text.erase(0, head.size());
        return text;
    }
    // Any other envelope is read as callData reads it; an error is thrown as the service's.
    const Vorn::Variant envelope = Vorn::Json::parse(text);
    if (EnvelopeScanner::result(text) == Vorn::Platform::Envelope::resultServiceError) {
        throw Vorn::Platform::ServiceException(envelope);
    }
    const Vorn::Variant* data = envelope.isMap() ? envelope.find("data") : nullptr;
    return data != nullptr && !data->isNull() ? data->toJson() : std::string("null");
}

Vorn::Variant ServiceProxy::callData(const std::string& operation, const std::string& params)
{
    const Vorn::Variant envelope = call(operation, params);
    const Vorn::Variant* data = envelope.isMap() ? envelope.find("data") : nullptr;
    return data != nullptr && !data->isNull() ? *data : Vorn::Variant();
}

bool ServiceProxy::hasInterface(const std::string& name) const
{
    return std::find(m_interfaces.begin(), m_interfaces.end(), name) != m_interfaces.end();
}

} // namespace VornPlatform::Plugins
