#pragma once

#include <Vorn/Variant.h>

#include <memory>
#include <string>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform {
class BootWaits;
}

namespace VornPlatform::Plugins {

class LogFilter;
class PluginAbstract;

/// The host's handle of one registered service. Every service call made in the host passes
/// through it: it forwards the call to the plug-in, traces it at Trace level unless the filter
/// leaves it out, stamps the call onto service errors and turns every other failure into an
/// "internalServerError" service error. It holds no lock and does not change after
/// registration, so any number of threads may call it at once. The plug-in owns its proxies; a
/// proxy only looks at its plug-in, so a thread that holds a proxy past the plug-in's unload (one the
/// stop gave up on) is refused with "Service not found", never let into a plug-in ended or freed:
/// a call holds the plug-in for as long as it runs.
class ServiceProxy : public std::enable_shared_from_this<ServiceProxy> {
public:
    ServiceProxy(const std::shared_ptr<PluginAbstract>& plugin, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<LogFilter> logFilter);

    /// The reply envelope {"result":0,"data":...}. Failures of the std::exception family leave
    /// as Vorn::Platform::ServiceException with the operation {reference, operation, "null"}.
    Vorn::Variant call(const std::string& operation, const std::string& params);
    /// The same call answering the envelope as JSON text, which the plug-in may hand on unparsed.
    std::string callText(const std::string& operation, const std::string& params);
    /// The call for a caller that drops the reply (an event's handler, a kept call): a service error is
    /// thrown as call() throws it; the reply is taken as callText() takes it (a plug-in's text is not
    /// parsed) and dropped. It is counted against the caller the call runs as while it is made, and
    /// handed to no call this one is made in: they hold none of it.
    void callDroppingReply(const std::string& operation, const std::string& params);
    /// The envelope's "data", or null when it is absent or null.
    Vorn::Variant callData(const std::string& operation, const std::string& params);
    /// The reply's data as JSON text ("null" for none), as callData(...).toJson() but taken from the
    /// reply's text in place: a large reply is not parsed into a value and written again.
    std::string callDataText(const std::string& operation, const std::string& params);
    /// Exact, case-sensitive comparison.
    bool hasInterface(const std::string& name) const;

    const std::string& reference() const { return m_reference; }
    const std::vector<std::string>& interfaces() const { return m_interfaces; }
    const std::string& description() const { return m_description; }
    /// The plug-in, or null once it is gone.
    std::shared_ptr<PluginAbstract> plugin() const { return m_plugin.lock(); }

    // Registration only, right after construction.
    void setReference(const std::string& reference) { m_reference = reference; }
    /// While the host boots, a call that begins once the boot is stopped is not run: it fails with
    /// "The boot was stopped: the call was not run", whichever service it asks and whoever makes it.
    void setBootWaits(std::shared_ptr<BootWaits> waits) { m_bootWaits = std::move(waits); }
    void setInterfaces(std::vector<std::string> interfaces) { m_interfaces = std::move(interfaces); }
    void setDescription(const std::string& description) { m_description = description; }

private:
    /// The plug-in for one call, held while it runs; "Service not found" once it is gone.
    std::shared_ptr<PluginAbstract> pluginForCall() const;
    /// Tracing and error wrapping around one call of the plug-in.
    template <class Envelope, class Invoke>
    Envelope traced(const std::string& operation, const std::string& params, Invoke&& invoke);

    std::shared_ptr<LogFilter> m_logFilter;
    std::shared_ptr<BootWaits> m_bootWaits;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::weak_ptr<PluginAbstract> m_plugin;
    std::string m_reference;
    std::vector<std::string> m_interfaces;
    std::string m_description;
};

} // namespace VornPlatform::Plugins
