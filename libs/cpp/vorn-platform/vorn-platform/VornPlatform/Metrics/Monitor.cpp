#include <Vorn/Json/Object.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/HttpClient/Client.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Metrics/Monitor.h>

#include <algorithm>

namespace VornPlatform::Metrics {

Monitor::Monitor(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks, Provider provider,
                 Settings settings, std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_provider(std::move(provider)),
      m_settings(std::move(settings)), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

Monitor::~Monitor()
{
    try {
        stop();
    } catch (...) {
    }
}

void Monitor::start()
{
    m_client = std::make_unique<Vorn::Net::HttpClient::Client>(m_settings.baseUrl, Vorn::Net::HttpClient::Options());
    m_lastSend = m_time->utcNow();
    m_lastAttempt = m_lastSend;
    Vorn::Tasks::TaskOptions options;
    options.setLogSubsystem(logSubsystem);
    options.logContext = m_settings.baseUrl.toString();
    options.setRepeatAfter(m_settings.period, m_settings.period);
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Metrics Sender",
        [this](Vorn::Tasks::RunContext&) {
            run();
            return true;
        },
        nullptr);
    task->setOptions(options);
    m_taskId = m_tasks->addTask(task, m_settings.queue).id;
}

void Monitor::stop()
{
    if (m_client) {
        // A receiver that trickles its answer would hold the stop for as long as the client's limits allow.
        m_client->cancel();
    }
    if (m_taskId != 0) {
        m_tasks->cancelTask(m_taskId);
        m_taskId = 0;
    }
    m_client.reset();
}

void Monitor::run()
{
    // One request per whole second since the last send, each stamped with its own second, so a
    // receiver sees a consecutive series. A run within the second of the last send sends nothing.
    const Vorn::DateTime now = m_time->utcNow();
    const long long elapsed = now - m_lastSend;
    // While the receiver is down no send completes: runs of a short period (a millisecond) tried
    // again at each run, logging an Error each time, hundreds a second. A second's runs try once.
    if (elapsed < 1 || now - m_lastAttempt < 1) {
        return;
    }
    m_lastAttempt = now;
    const std::string metrics = m_provider();
    if (m_log->levelEnabled(Vorn::Log::Level::Trace)) {
        m_log->log(Vorn::Log::Level::Trace, "Sending metrics", Vorn::Log::hidePrivateStringInJson(metrics),
                   Vorn::Log::DataType::Json, nullptr, 0);
    }
    // After an outage or a late run the catch-up is one period's worth of seconds, the newest; the
    // older ones are skipped rather than sent as a burst of copies.
    const Vorn::DateTime from = m_lastSend;
    const long long first = elapsed - std::min(elapsed, catchUpSeconds()) + 1;
    for (long long i = first; i <= elapsed; ++i) {
        const Vorn::DateTime second = from + i;
        Vorn::Json::Object body;
        body.add("timestamp", second.formatIso8601(std::chrono::minutes(0)));
        body.addJson("metrics", metrics);
        try {
            m_client->post(m_settings.path, body.toJson(), {});
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            return; // the stop cancelled the send: no failure to report
        }
        // Kept per request: a later failure of this run does not make the next one send it again.
        // The mark ends on the last second sent, never past it, so the next run starts right after.
        m_lastSend = second;
    }
}

long long Monitor::catchUpSeconds() const
{
    // Runs come a period apart plus their own sending time and the engine's delay, and the clock is
    // read in whole seconds: one period can pass one second mark more than it has whole seconds
    // (a 1 s period sees two marks now and then). Bounding at fewer would drop a second each time.
    return std::chrono::duration_cast<std::chrono::seconds>(m_settings.period).count() + 1;
}

} // namespace VornPlatform::Metrics
