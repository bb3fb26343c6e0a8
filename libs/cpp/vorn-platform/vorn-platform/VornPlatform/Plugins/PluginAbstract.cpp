/*
 * Running calls form a doubly linked list of CallScope objects under m_callsMutex. Each scope
 * links itself at the tail when it is built, unlinks itself when it is destroyed, and wakes
 * m_callsEnded. closeIfIdle sets m_closed only while that list is empty, and once it is set every
 * new scope throws, so no call can begin after a close. runningCalls, runningCallThreads and
 * waitForCalls only read the list: the first two copy it under the lock, and the last waits until
 * only ignored threads still appear in it.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/EchoedText.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform::Plugins {

PluginAbstract::PluginAbstract(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter)
    : m_log(std::move(log)), m_logFilter(std::move(logFilter))
{
}

PluginAbstract::~PluginAbstract() = default;

std::string PluginAbstract::callText(const std::string& reference, const std::string& operation,
                                     const std::string& params)
{
    // The default serializes the parsed envelope; kinds that already hold the reply as text
    // override this.
    return call(reference, operation, params).toJson();
}

PluginAbstract::CallScope::CallScope(PluginAbstract& plugin, const std::string& reference, const std::string& operation)
    : m_plugin(plugin), m_reference(reference), m_operation(operation), m_thread(std::this_thread::get_id())
{
    std::lock_guard lock(m_plugin.m_callsMutex);
    // The closed check and the linking share one lock with closeIfIdle, so a scope either links
    // before the close or throws.
    if (m_plugin.m_closed) {
        throw Vorn::GenericException(Vorn::format("Service not found | reference=%s | error=its plugin was unloaded",
                                                  Vorn::Platform::echoedText(reference).c_str()));
    }
    // Appending at the tail keeps the calls in begin order: with A running, B gets m_previous = A,
    // A->m_next = B, and B becomes the tail. In an empty list the new scope becomes the head too.
    m_previous = m_plugin.m_lastRunning;
    (m_previous != nullptr ? m_previous->m_next : m_plugin.m_firstRunning) = this;
    m_plugin.m_lastRunning = this;
}

PluginAbstract::CallScope::~CallScope()
{
    std::lock_guard lock(m_plugin.m_callsMutex);
    (m_previous != nullptr ? m_previous->m_next : m_plugin.m_firstRunning) = m_next;
    (m_next != nullptr ? m_next->m_previous : m_plugin.m_lastRunning) = m_previous;
    // Every waiter is woken, since each checks its own ignored set.
    m_plugin.m_callsEnded.notify_all();
}

bool PluginAbstract::closeIfIdle()
{
    std::lock_guard lock(m_callsMutex);
    // A closed plug-in stays closed: nothing shown resets m_closed, so later calls also answer
    // true.
    if (m_firstRunning == nullptr) {
        m_closed = true;
    }
    return m_closed;
}

bool PluginAbstract::closed() const
{
    std::lock_guard lock(m_callsMutex);
    return m_closed;
}

std::vector<std::string> PluginAbstract::runningCalls() const
{
    std::lock_guard lock(m_callsMutex);
    std::vector<std::string> names;
    for (const CallScope* call = m_firstRunning; call != nullptr; call = call->m_next) {
        names.push_back(call->m_reference + "." + call->m_operation);
    }
    return names;
}

std::vector<std::thread::id> PluginAbstract::runningCallThreads() const
{
    std::lock_guard lock(m_callsMutex);
    std::vector<std::thread::id> threads;
    for (const CallScope* call = m_firstRunning; call != nullptr; call = call->m_next) {
        threads.push_back(call->m_thread);
    }
    return threads;
}

// Takes no lock: it runs only as the predicate of waitForCalls, which holds m_callsMutex. An empty
// list answers true.
bool PluginAbstract::onlyIgnoredRun(const std::unordered_set<std::thread::id>& ignored) const
{
    for (const CallScope* call = m_firstRunning; call != nullptr; call = call->m_next) {
        if (ignored.count(call->m_thread) == 0) {
            return false;
        }
    }
    return true;
}

bool PluginAbstract::waitForCalls(std::chrono::milliseconds timeout,
                                  const std::unordered_set<std::thread::id>& ignored) const
{
    std::unique_lock lock(m_callsMutex);
    // The predicate is checked before any wait, so an idle plug-in answers at once; false means
    // the timeout passed with a call on another thread still linked.
    return m_callsEnded.wait_for(lock, timeout, [&] { return onlyIgnoredRun(ignored); });
}

void PluginAbstract::addServiceProxy(std::shared_ptr<ServiceProxy> proxy)
{
    // No lock: this is used during registration only.
    m_services.push_back(std::move(proxy));
}

} // namespace VornPlatform::Plugins
