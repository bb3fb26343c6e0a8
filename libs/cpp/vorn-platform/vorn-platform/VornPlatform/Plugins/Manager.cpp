#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/TaskMem.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>

namespace VornPlatform::Plugins {

std::atomic<Manager*> Manager::m_instance{nullptr};

namespace {

/// A base-16 number as the standard conversion reads it (leading blanks, sign, "0x" and trailing
/// text allowed), with the system's own error texts.
uint64_t parseHex64(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 16);
    if (end == begin) {
        throw std::invalid_argument("invalid stoull argument");
    }
    if (errno == ERANGE) {
        throw std::out_of_range("stoull argument out of range");
    }
    return value;
}

/// The address of the platform callback as 16 upper-case hexadecimal digits.
std::string callbackAddressText()
{
    return Vorn::format("%016" PRIXPTR, reinterpret_cast<uintptr_t>(&platformCallback));
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ',';
        }
        text += name;
    }
    return text;
}

/// Whether an eventfd number names a descriptor that poll can watch.
bool waitable(uint64_t handle)
{
    return handle != 0 && handle <= static_cast<uint64_t>(INT_MAX);
}

/// True when the descriptor is signalled, or cannot be waited for at all.
bool signalledNow(uint64_t handle)
{
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

/// Waits until every descriptor is readable (or unusable) or the deadline passes; true when all
/// were signalled in time.
bool waitAll(const Vorn::TimeSource& time, const std::vector<uint64_t>& handles, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> pending;
    for (const uint64_t handle : handles) {
        pending.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
    }
    const auto deadline = time.steadyTime() + timeout;
    while (!pending.empty()) {
        if (time.steadyTime() >= deadline) {
            return false;
        }
        const int ready = ::poll(pending.data(), pending.size(), time.pollTimeout(deadline));
        if (ready < 0 && errno != EINTR) {
            // The wait cannot be made: go on as if all had stopped, as with nothing to wait for.
            return true;
        }
        std::erase_if(pending, [](const pollfd& entry) { return entry.revents != 0; });
        for (pollfd& entry : pending) {
            entry.revents = 0;
        }
    }
    return true;
}

/// Plug-ins left loaded at stop because calls into them still ran: their code may run on, so it
/// stays mapped until the process ends. Never destroyed, as a destructor at exit would unmap it.
std::atomic<bool> leftRunning{false};

void keepLoaded(std::shared_ptr<PluginAbstract> plugin)
{
    static std::mutex keptMutex;
    static auto* const kept = new std::vector<std::shared_ptr<PluginAbstract>>();
    std::lock_guard lock(keptMutex);
    kept->push_back(std::move(plugin));
    leftRunning = true;
}

} // namespace

bool Manager::pluginsLeftRunning()
{
    return leftRunning.load();
}

void Manager::release(std::shared_ptr<Manager> manager)
{
    if (!manager || !manager->m_keptLoaded) {
        return;
    }
    Manager* self = manager.get();
    m_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    static std::mutex keptMutex;
    static auto* const kept = new std::vector<std::shared_ptr<Manager>>();
    std::lock_guard lock(keptMutex);
    kept->push_back(std::move(manager));
}

Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log, uint64_t quitEvent, std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_quitEvent(quitEvent)
{
    Manager* expected = nullptr;
    m_instance.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
}

Manager::~Manager()
{
    m_instance.exchange(nullptr, std::memory_order_acq_rel);
}

void Manager::registerPlugin(const std::shared_ptr<PluginAbstract>& plugin)
{
    const std::string initJson = Vorn::Json::Object()
                                     .add("quitEvent", static_cast<unsigned long long>(m_quitEvent))
                                     .add("platformCallback", callbackAddressText())
                                     .toString();
    const Vorn::Variant reply = plugin->init(initJson);
    bool initFailed = false;
    try {
        initFailed = static_cast<int>(reply["result"]) == Vorn::Platform::Envelope::resultInitFailed;
    } catch (...) {
        // Its init ran but the answer cannot be read: end it all the same.
        deinitPlugin(*plugin);
        throw;
    }
    if (initFailed) {
        throw Vorn::GenericException(static_cast<std::string>(reply["errMsg"]));
    }

    // From here on the plug-in runs: a registration that fails must end it before it is released,
    // or threads it started would outlive its code.
    uint64_t quitEvent = 0;
    std::vector<std::shared_ptr<ServiceProxy>> added;
    std::string report;
    try {
        const Vorn::Variant& data = reply["data"];
        plugin->setName(static_cast<std::string>(data["name"]));
        const Vorn::Variant& quit = data["quitEvent"];
        quitEvent = quit.isString() ? parseHex64(static_cast<std::string>(quit))
                                    : static_cast<uint64_t>(static_cast<int64_t>(quit));

        const Vorn::Variant& records = data["services"];
        const int count = static_cast<int>(records.size());
        for (int i = 0; i < count; ++i) {
            const Vorn::Variant& record = records[i];
            const std::string reference = static_cast<std::string>(record["reference"]);
            if (serviceProxy(reference, false)) {
                throw Vorn::GenericException(Vorn::format("Service already exists | reference=%s", reference.c_str()));
            }
            std::vector<std::string> interfaces;
            if (record.contains("class")) {
                interfaces.push_back(static_cast<std::string>(record["class"]));
            } else {
                const Vorn::Variant& names = record["interfaces"];
                const int namesCount = static_cast<int>(names.size());
                for (int n = 0; n < namesCount; ++n) {
                    interfaces.push_back(static_cast<std::string>(names[n]));
                }
            }
            const std::string description = record.value("description", "");

            auto proxy = std::make_shared<ServiceProxy>(plugin, plugin->log(), plugin->logFilter());
            proxy->setBootWaits(m_bootWaits);
            proxy->setReference(reference);
            proxy->setInterfaces(interfaces);
            proxy->setDescription(description);
            plugin->addServiceProxy(proxy);
            added.push_back(std::move(proxy));
            report += Vorn::format("ref=%s | interfaces=%s | desc=%s\n", reference.c_str(), joined(interfaces).c_str(),
                                   description.c_str());
        }
    } catch (...) {
        deinitPlugin(*plugin);
        throw;
    }

    {
        std::lock_guard<std::shared_mutex> lock(m_mutex);
        m_plugins.emplace_back(quitEvent, plugin);
        // A reference repeated within one reply keeps its first record's proxy.
        for (const auto& proxy : added) {
            m_services.try_emplace(proxy->reference(), proxy);
        }
    }
    m_log->notice(Vorn::format("Plugin registered | name=%s", plugin->name().c_str()),
                  Vorn::Log::hidePrivateStringInJson(report), Vorn::Log::DataType::Text);
}

void Manager::deinitPlugin(PluginAbstract& plugin)
{
    // One plug-in failing to end must not keep the others loaded.
    try {
        plugin.deinit();
    } catch (const std::exception& error) {
        m_log->warning(
            Vorn::format("Plugin failed to deinitialize | name=%s | error=%s", plugin.name().c_str(), error.what()));
    }
}

std::shared_ptr<ServiceProxy> Manager::serviceProxy(const std::string& reference, bool throwOnNull) const
{
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        const auto found = m_services.find(reference);
        if (found != m_services.end()) {
            return found->second;
        }
    }
    if (throwOnNull) {
        throw Vorn::GenericException(
            Vorn::format("Service not found | reference=%s", Vorn::Platform::echoedText(reference).c_str()));
    }
    return nullptr;
}

std::vector<std::shared_ptr<ServiceProxy>> Manager::servicesByInterface(const std::string& interfaceName,
                                                                        bool firstOnly) const
{
    std::vector<std::shared_ptr<ServiceProxy>> found;
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    for (const PluginInfo& info : m_plugins) {
        for (const auto& proxy : info.plugin->services()) {
            if (proxy->hasInterface(interfaceName)) {
                found.push_back(proxy);
                if (firstOnly) {
                    return found;
                }
            }
        }
    }
    return found;
}

std::shared_ptr<ServiceProxy> Manager::getServiceByInterface(const std::string& interfaceName, bool throwOnNull) const
{
    auto found = servicesByInterface(interfaceName, true);
    if (!found.empty()) {
        return found.front();
    }
    if (throwOnNull) {
        throw Vorn::GenericException(
            Vorn::format("Service not found | interface=%s", Vorn::Platform::echoedText(interfaceName).c_str()));
    }
    return nullptr;
}

std::vector<std::shared_ptr<ServiceProxy>> Manager::getServicesByInterface(const std::string& interfaceName) const
{
    return servicesByInterface(interfaceName, false);
}

std::vector<std::shared_ptr<PluginAbstract>> Manager::plugins() const
{
    std::vector<std::shared_ptr<PluginAbstract>> result;
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    for (const PluginInfo& info : m_plugins) {
        result.push_back(info.plugin);
    }
    return result;
}

void Manager::giveUpCallsOn(std::thread::id thread)
{
    std::lock_guard lock(m_givenUpMutex);
    m_givenUpThreads.insert(thread);
}

bool Manager::waitForCalls(const PluginAbstract& plugin, std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds reportPeriod, Vorn::Async::Threads::Manager* pool)
{
    // Calls an earlier wait of the stop gave up on are not waited for again. A thread whose work
    // was given up on runs no other call meanwhile, so the set is taken once.
    std::unordered_set<std::thread::id> givenUp;
    std::unordered_set<std::thread::id> givenUpByOthers;
    {
        std::lock_guard lock(m_givenUpMutex);
        givenUpByOthers = m_givenUpThreads;
    }
    for (const std::thread::id thread : plugin.runningCallThreads()) {
        if ((pool != nullptr && pool->givenUp(thread)) || givenUpByOthers.count(thread) != 0) {
            givenUp.insert(thread);
        }
    }
    for (auto report = m_time->steadyTime() + reportPeriod;; report = m_time->steadyTime() + reportPeriod) {
        // Looked at again whenever the clock has moved, until the report or the deadline is due.
        for (;;) {
            const auto wait = m_time->blockingTime(std::min(deadline, report));
            if (plugin.waitForCalls(std::chrono::ceil<std::chrono::milliseconds>(wait), givenUp)) {
                return true;
            }
            if (m_time->steadyTime() >= deadline) {
                return false;
            }
            if (m_time->steadyTime() >= report) {
                break;
            }
        }
        m_log->warning(Vorn::format("Waiting for plugin calls to end | name=%s | calls=%s", plugin.name().c_str(),
                                    joined(plugin.runningCalls()).c_str()));
    }
}

void Manager::unload(int timeoutSeconds, std::chrono::milliseconds callLimit, std::chrono::milliseconds reportPeriod,
                     Vorn::Async::Threads::Manager* pool)
{
    std::vector<uint64_t> handles;
    {
        std::lock_guard<std::shared_mutex> lock(m_mutex);
        for (const PluginInfo& info : m_plugins) {
            if (waitable(info.quitEvent)) {
                handles.push_back(info.quitEvent);
            }
        }
    }
    const bool allStopped = waitAll(*m_time, handles, std::chrono::seconds(timeoutSeconds));

    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (!allStopped) {
        for (const PluginInfo& info : m_plugins) {
            if (waitable(info.quitEvent) && !signalledNow(info.quitEvent)) {
                m_log->warning(Vorn::format("Plugin did not stop in time. It will be terminated. | name=%s",
                                            info.plugin->name().c_str()));
            }
        }
    }
    // Nothing may route a call to a plug-in that is about to go: the map empties first, so late
    // lookups fail with "Service not found" instead of reaching a released plug-in.
    m_services.clear();
    const auto callsDeadline = m_time->steadyTime() + callLimit;
    while (!m_plugins.empty()) {
        std::shared_ptr<PluginAbstract> plugin = m_plugins.back().plugin;
        if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
            m_log->debug(Vorn::format("Unloading plugin | name=%s", plugin->name().c_str()));
        }
        lock.unlock();
        // A plug-in ends its calls in its deinit; one that never returns would hold the stop for
        // as long as it runs, so the wait for them is bounded here.
        if (!waitForCalls(*plugin, callsDeadline, reportPeriod, pool)) {
            if (pool != nullptr) {
                pool->giveUp(plugin->runningCallThreads());
            }
        }
        // Closed in one step with the look, so no call slips in between: a thread the stop gave up
        // on that still holds one of its proxies is refused from here on, never let into its deinit.
        if (plugin->closeIfIdle()) {
            deinitPlugin(*plugin);
        } else {
            m_log->error(
                Vorn::format("Plugin calls still running at stop; the plugin stays loaded | name=%s | calls=%s",
                             plugin->name().c_str(), joined(plugin->runningCalls()).c_str()));
            keepLoaded(plugin);
            m_keptLoaded = true;
        }
        plugin.reset();
        lock.lock();
        m_plugins.pop_back();
    }
}

extern "C" void platformCallback(const char* service, size_t serviceLength, const char* operation,
                                 size_t operationLength, const char* params, size_t paramsLength, char** reply,
                                 size_t* replyLength) noexcept
{
    std::string text;
    try {
        const std::string reference(service, serviceLength);
        const std::string operationName(operation, operationLength);
        const std::string paramsText(params, paramsLength);
        Vorn::Log::ThreadContext context;
        // As the thread's caller: a thread that never said whom it serves calls as nobody in
        // particular (a plug-in's own thread that calls as the host says so as it starts).
        Manager* manager = Manager::instance();
        if (manager == nullptr) {
            throw Vorn::GenericException(
                Vorn::format("Service not found | reference=%s", Vorn::Platform::echoedText(reference).c_str()));
        }
        text = manager->serviceProxy(reference, true)->callText(operationName, paramsText);
    } catch (...) {
        text = Vorn::Platform::Envelope::currentErrorText();
    }
    char* buffer = Vorn::Platform::TaskMem::copy(text);
    *reply = buffer;
    *replyLength = buffer == nullptr ? 0 : text.size();
}

} // namespace VornPlatform::Plugins
