#pragma once

#include <Vorn/Variant.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Plugins {

class LogFilter;
class ServiceProxy;

/// The host's view of one plug-in: a shared object, the built-in services or the PHP services.
/// The manager runs the init handshake through init(), routes service calls through call() and
/// ends the plug-in with deinit(). The plug-in owns the proxies of its services; the manager's
/// reference map shares them. call() may run on any number of threads at once.
class PluginAbstract {
public:
    PluginAbstract(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter);
    PluginAbstract(const PluginAbstract&) = delete;
    PluginAbstract& operator=(const PluginAbstract&) = delete;
    virtual ~PluginAbstract();

    /// The reply envelope {"result":0,"data":...}; a failure reply is thrown as
    /// Vorn::Platform::ServiceException.
    virtual Vorn::Variant call(const std::string& reference, const std::string& operation,
                               const std::string& params) = 0;
    /// The same call answering the envelope as JSON text, for callers that pass the reply on as
    /// text (the platform callback): kinds that hold the reply as text hand it on unparsed.
    virtual std::string callText(const std::string& reference, const std::string& operation, const std::string& params);
    virtual void deinit() = 0;
    /// Takes the init JSON {quitEvent, platformCallback} and answers the init reply.
    virtual Vorn::Variant init(const std::string& json) = 0;

    const std::shared_ptr<Vorn::Log::ILog>& log() const { return m_log; }
    const std::shared_ptr<LogFilter>& logFilter() const { return m_logFilter; }
    const std::vector<std::shared_ptr<ServiceProxy>>& services() const { return m_services; }
    const std::string& name() const { return m_name; }

    /// Set by the kind's constructor (a placeholder) and by the registration (the reply's name).
    void setName(const std::string& name) { m_name = name; }
    /// Registration only: the proxies, in the order of the init reply's "services".
    void addServiceProxy(std::shared_ptr<ServiceProxy> proxy);

public:
    /// Marks one call into the plug-in as running, from its construction to its destruction, under
    /// "reference.operation": the stop tells which calls keep a plug-in from being unloaded. Both
    /// names must outlive the scope. The scope is its own entry in the plug-in's list of running
    /// calls: marking a call costs no allocation. Once the plug-in is closed (close()) no call
    /// begins: the scope throws "Service not found" naming the reference and that its plug-in was
    /// unloaded.
    class CallScope {
    public:
        CallScope(PluginAbstract& plugin, const std::string& reference, const std::string& operation);
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        ~CallScope();

    private:
        friend class PluginAbstract;

        PluginAbstract& m_plugin;
        const std::string& m_reference;
        const std::string& m_operation;
        const std::thread::id m_thread;
        CallScope* m_previous = nullptr;
        CallScope* m_next = nullptr;
    };

    /// "reference.operation" of the calls running now, in the order they began.
    std::vector<std::string> runningCalls() const;
    /// The threads the calls running now run on.
    std::vector<std::thread::id> runningCallThreads() const;
    /// Waits until no call runs, other than calls on the `ignored` threads, or the time passed;
    /// true when none of the others runs.
    bool waitForCalls(std::chrono::milliseconds timeout, const std::unordered_set<std::thread::id>& ignored = {}) const;
    /// Closes the plug-in to calls if none runs, in one step with the look: true when it is closed
    /// now (its deinit may run, no call can begin after it), false when a call still runs. A thread
    /// the stop gave up on that still holds one of its proxies is then refused, never let into a
    /// plug-in being ended.
    bool closeIfIdle();
    bool closed() const;

private:
    bool onlyIgnoredRun(const std::unordered_set<std::thread::id>& ignored) const;

    mutable std::mutex m_callsMutex;
    mutable std::condition_variable m_callsEnded;
    // The running calls, in the order they began.
    CallScope* m_firstRunning = nullptr;
    CallScope* m_lastRunning = nullptr;
    bool m_closed = false;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<LogFilter> m_logFilter;
    std::vector<std::shared_ptr<ServiceProxy>> m_services;
    std::string m_name;
};

} // namespace VornPlatform::Plugins
