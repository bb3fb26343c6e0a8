#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <Vorn/DateTime.h>
#include <Vorn/Url.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}
namespace Vorn::Net::HttpClient {
class Client;
}

namespace VornPlatform::Metrics {

/// Pushes the platform's metrics to an outside HTTP endpoint: a repeating task "Metrics Sender"
/// posts {"timestamp": <a second, ISO 8601 UTC>, "metrics": <document>} once for every whole
/// second since the last send, with consecutive timestamps and the run's one document; a run less
/// than a second after the last send sends nothing. A run that comes late or follows an outage
/// catches up at most one period's worth of second marks (the newest), and no second is sent twice,
/// also when a run fails half-way. Started and stopped on the platform's thread; runs on a pool
/// thread of the task engine.
class Monitor {
public:
    /// The metrics document as JSON text.
    using Provider = std::function<std::string()>;

    struct Settings {
        Vorn::Url baseUrl;
        std::string path;
        std::chrono::milliseconds period{1000};
        std::string queue = "platform/services";
    };

    static constexpr int32_t logSubsystem = 1001;

    Monitor(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks, Provider provider,
            Settings settings, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    /// Creates the client and adds the task; the first run comes one period later.
    void start();
    /// Cancels the task and a send in flight (its connection is dropped, not waited for), waits
    /// for the run to end, then drops the client. Idempotent.
    void stop();

    int taskId() const { return m_taskId; }

private:
    void run();
    /// The most seconds one run sends: the second marks one period can pass, its whole seconds and one.
    long long catchUpSeconds() const;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    Provider m_provider;
    Settings m_settings;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::unique_ptr<Vorn::Net::HttpClient::Client> m_client;
    Vorn::DateTime m_lastSend;
    /// The second of the last run that tried to send: a failed run is tried again the next second,
    /// not at every run of a short period.
    Vorn::DateTime m_lastAttempt;
    int32_t m_taskId = 0;
};

} // namespace VornPlatform::Metrics
