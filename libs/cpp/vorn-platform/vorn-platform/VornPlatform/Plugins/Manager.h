#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Log {
class ILog;
}
namespace VornPlatform {
class BootWaits;
}

namespace VornPlatform::Plugins {

class PluginAbstract;
class ServiceProxy;

/// The host's half of the service bus: owns the registered plug-ins, runs the init handshake
/// with each, maps service references to their proxies, answers lookups by reference and by
/// interface name, and unloads the plug-ins at stop. Its mutex guards only the two lists; calls
/// into plug-ins and proxies always run outside it. Registration and unload run on the boot
/// thread; lookups may come from any thread while the manager exists. The lookup by reference is
/// on every service call, so it takes the mutex shared: concurrent calls do not queue behind
/// each other.
class Manager {
public:
    /// One registered plug-in.
    struct PluginInfo {
        PluginInfo(uint64_t quit, std::shared_ptr<PluginAbstract> registered)
            : quitEvent(quit), plugin(std::move(registered))
        {
        }
        PluginInfo(const PluginInfo&) = default;
        PluginInfo(PluginInfo&&) = default;
        PluginInfo& operator=(const PluginInfo&) = default;
        PluginInfo& operator=(PluginInfo&&) = default;
        virtual ~PluginInfo() = default;
        /// The plug-in's own quit event (an eventfd number of this process); 0 for none.
        uint64_t quitEvent = 0;
        std::shared_ptr<PluginAbstract> plugin;
    };

    /// `quitEvent` is the platform's quit event (an eventfd number), handed to every plug-in in
    /// the init JSON. The first manager created becomes the one the platform callback reaches.
    /// `time` (the system's clocks when none) bounds the waits of the unload.
    Manager(std::shared_ptr<Vorn::Log::ILog> log, uint64_t quitEvent, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    /// The boot's waits: every service registered from now on refuses a call that begins once the
    /// boot is stopped, while it has not ended (ServiceProxy).
    void setBootWaits(std::shared_ptr<BootWaits> waits) { m_bootWaits = std::move(waits); }

    /// Runs the handshake, then adds the plug-in and its services. Throws when the plug-in
    /// refuses (result 31, its "errMsg"), when the reply lacks a required member, when a
    /// reference is already taken ("Service already exists | reference=%s"). A plug-in that
    /// initialised but could not be registered is deinitialised before the error leaves.
    void registerPlugin(const std::shared_ptr<PluginAbstract>& plugin);

    /// The proxy of the reference; "Service not found | reference=%s" or an empty pointer.
    std::shared_ptr<ServiceProxy> serviceProxy(const std::string& reference, bool throwOnNull) const;
    /// The first service declaring the interface, plug-ins in registration order, then their
    /// services in order; "Service not found | interface=%s" or an empty pointer.
    std::shared_ptr<ServiceProxy> getServiceByInterface(const std::string& interfaceName, bool throwOnNull) const;
    /// Every service declaring the interface, in the same order.
    std::vector<std::shared_ptr<ServiceProxy>> getServicesByInterface(const std::string& interfaceName) const;
    /// The registered plug-ins in registration order.
    std::vector<std::shared_ptr<PluginAbstract>> plugins() const;

    /// Waits up to `timeoutSeconds` for the plug-ins' own quit events, warns about those not
    /// signalled, then deinitialises and releases the plug-ins, the last registered first.
    /// Afterwards no reference resolves any more. A plug-in is deinitialised once the calls into it
    /// have ended: a Warning every `reportPeriod` names those still running, and when `callLimit`
    /// (counted from the first wait) has passed, an Error names the plug-in, which stays loaded
    /// (its code may still run) while the others go. With the shared `pool`, calls on threads
    /// whose work an earlier wait of the stop gave up on are not waited for, and the calls this
    /// wait gives up on are marked there for the waits after it.
    void unload(int timeoutSeconds, std::chrono::milliseconds callLimit = std::chrono::seconds(30),
                std::chrono::milliseconds reportPeriod = std::chrono::seconds(5),
                Vorn::Async::Threads::Manager* pool = nullptr);

    /// Marks the calls running on `thread` as given up by an earlier step of the stop (the log's
    /// writer thread, left behind with its call): unload() does not wait for them again.
    void giveUpCallsOn(std::thread::id thread);

    uint64_t quitEvent() const { return m_quitEvent; }

    /// The manager the platform callback reaches, or null.
    static Manager* instance() { return m_instance.load(std::memory_order_acquire); }
    /// Whether a plug-in stayed loaded because its calls still ran at the stop (a log writer that
    /// hangs, say). Its code still runs: the process must not tear down its static objects, whose
    /// destructors call into a platform that is gone.
    static bool pluginsLeftRunning();
    /// Called by the manager's owner as it lets go: a manager whose unload left a plug-in loaded is
    /// kept until the process ends (that plug-in's code may still call the platform callback, which
    /// may have taken the manager just before) and no longer reached by the callback.
    static void release(std::shared_ptr<Manager> manager);

private:
    void deinitPlugin(PluginAbstract& plugin);
    /// Waits for the plug-in's calls until the deadline, naming those still running every period.
    bool waitForCalls(const PluginAbstract& plugin, std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds reportPeriod, Vorn::Async::Threads::Manager* pool);
    std::vector<std::shared_ptr<ServiceProxy>> servicesByInterface(const std::string& interfaceName,
                                                                   bool firstOnly) const;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<BootWaits> m_bootWaits;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    mutable std::shared_mutex m_mutex;
    std::vector<PluginInfo> m_plugins;
    std::unordered_map<std::string, std::shared_ptr<ServiceProxy>> m_services;
    uint64_t m_quitEvent;
    std::mutex m_givenUpMutex;
    std::unordered_set<std::thread::id> m_givenUpThreads;
    std::atomic<bool> m_keptLoaded{false};

    static std::atomic<Manager*> m_instance;
};

/// The platform callback: the one function the host hands to plug-ins, by its address in the
/// init JSON. Calls the service through its proxy on the calling thread, as the thread's caller: a
/// plug-in's own thread calls as the host's process when it was started so
/// (Vorn::System::LibraryThread with Caller::inProcess()), and one that never said whom it serves
/// as nobody in particular, one API client, never as the host; it always answers:
/// *reply is a NUL-terminated JSON envelope from vornTaskMemAlloc (the caller frees it with
/// vornTaskMemFree) and *replyLength its length without the NUL. Every failure becomes an error
/// envelope; nothing is thrown across the C boundary.
extern "C" void platformCallback(const char* service, size_t serviceLength, const char* operation,
                                 size_t operationLength, const char* params, size_t paramsLength, char** reply,
                                 size_t* replyLength) noexcept;

} // namespace VornPlatform::Plugins
