#pragma once

#include <Vorn/Async/Event.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Plugins/PluginAbstract.h>

#include <optional>
#include <string_view>

namespace VornPlatform::Plugins {

namespace PhpDaemon {
class ProcessManager;
}

/// All PHP services as one plug-in, "PhpServices": every call becomes one "cmd" line for an idle
/// PHP worker, and the PHP service manager lists the services at init. Holds no lock; the pool
/// hands each call its own worker. Unload never waits for it and deinit does nothing: the pool
/// has its own boot step.
class PluginPhp : public PluginAbstract {
public:
    static constexpr const char* pluginName = "PhpServices";

    PluginPhp(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<PhpDaemon::ProcessManager> pool,
              std::string serviceManagerReference, std::shared_ptr<LogFilter> logFilter);
    ~PluginPhp() override;

    Vorn::Variant call(const std::string& reference, const std::string& operation, const std::string& params) override;
    std::string callText(const std::string& reference, const std::string& operation,
                         const std::string& params) override;
    void deinit() override;
    Vorn::Variant init(const std::string& json) override;

    /// The request line of a call: "cmd " and the command JSON, on one line whatever the params.
    static std::string commandLine(const std::string& reference, const std::string& operation,
                                   const std::string& params);
    /// Where the reply starts in a worker's answer: the first line (at the start, or after CR and
    /// LF characters) that begins with "{"; empty when there is none.
    static std::optional<std::size_t> replyStart(std::string_view answer);

private:
    /// The worker's answer to one call and where its reply starts; throws when it has none.
    /// `duringBoot`: a request of the plug-in's init (ProcessManager::bootRequest).
    std::string exchange(const std::string& reference, const std::string& operation, const std::string& params,
                         std::size_t& replyAt, bool duringBoot = false);
    Vorn::Variant parseReply(const std::string& reference, const std::string& operation, const std::string& answer,
                             std::size_t replyAt);
    /// Throws naming the worker's mistake unless the getServices `data` is an array of service
    /// records, each with a text "reference" and a text "class" or an array "interfaces".
    static void checkServiceRecords(const Vorn::Variant* data);

    Vorn::Async::Event m_quitEvent;
    std::shared_ptr<PhpDaemon::ProcessManager> m_pool;
    std::string m_serviceManagerReference;
};

} // namespace VornPlatform::Plugins
