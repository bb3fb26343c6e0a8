/*
 * Runs one broker connection as a task: loop connects, runs I/O, reports the disconnect, and waits
 * a doubling pause that requestStop ends early and restart skips. The stop flag, the restart flag
 * and the delay share one mutex, because callers on other threads read and set them.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Client/IClient.h>
#include <VornPlatform/Messaging/Client/Manager.h>

#include <utility>

namespace VornPlatform::Messaging::Client {

IClient::IClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                 const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager)
    : m_log(std::move(log)), m_manager(manager), m_settings(settings), m_tasks(std::move(tasks)), m_url(url),
      m_reconnectDelay(settings.delayMin), m_time(manager->time())
{
}

IClient::~IClient() = default;

void IClient::run()
{
    // The task's two callbacks hold this shared_ptr, so the client lives until the task finishes.
    std::shared_ptr<IClient> self = shared_from_this();
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Messaging Client Task", [self](Vorn::Tasks::RunContext&) { return self->loop(); },
        [self](Vorn::Tasks::FinishContext&) {
            self->m_manager->onClientStopped(self->m_url);
            self->m_log->info("Client stopped.");
        });
    Vorn::Tasks::TaskOptions options;
    options.logContext = "Messaging | " + m_url.host();
    task->setOptions(options);
    m_tasks->addTask(task, m_settings.taskQueue);
}

void IClient::requestStop()
{
    {
        std::lock_guard lock(m_stopMutex);
        m_stop = true;
    }
    // Notifying after the lock is released wakes the waiting loop, which rechecks m_stop under the
    // lock.
    m_stopChanged.notify_all();
}

void IClient::restart()
{
    {
        std::lock_guard lock(m_stopMutex);
        // Set before close() so that when runIo returns, the loop skips the pause.
        m_restartAtOnce = true;
    }
    close();
}

bool IClient::stopRequested() const
{
    std::lock_guard lock(m_stopMutex);
    return m_stop;
}

std::chrono::milliseconds IClient::reconnectDelay() const
{
    std::lock_guard lock(m_stopMutex);
    return m_reconnectDelay;
}

void IClient::onHandshakeCompleted()
{
    std::lock_guard lock(m_stopMutex);
    m_reconnectDelay = m_settings.delayMin;
}

bool IClient::loop()
{
    while (!stopRequested()) {
        try {
            reset();
            // A name that does not resolve is retried like any other failed attempt.
            connect();
            runIo();
            m_log->info("Client disconnected. Waiting for another attempt.");
        } catch (const std::exception& error) {
            m_log->warning(
                Vorn::format("Client connection failed. Waiting for another attempt. | error=%s", error.what()));
        }
        // What the attempt held is given back before the manager hears of the disconnect and
        // before the pause.
        endAttempt();
        m_manager->onClientDisconnected(m_url);
        std::unique_lock lock(m_stopMutex);
        // exchange clears the flag, so only the restarted attempt skips the pause.
        if (std::exchange(m_restartAtOnce, false)) {
            continue;
        }
        // The wait ends early, and the loop breaks, once m_stop is seen set.
        if (m_time->waitUntil(lock, m_stopChanged, m_time->steadyTime() + m_reconnectDelay,
                              [this] { return m_stop; })) {
            break;
        }
        // The doubling follows the pause, so with the defaults the pauses run 1 s, 2 s, 4 s and so
        // on up to 600 s; onHandshakeCompleted sets the delay back to delayMin.
        m_reconnectDelay = std::min(m_reconnectDelay * 2, m_settings.delayMax);
    }
    m_log->info("Client requested to stop. Stopping.");
    return true;
}

} // namespace VornPlatform::Messaging::Client
