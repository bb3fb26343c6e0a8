#pragma once
// What a host run as a service tells the service manager, read as systemd reads it: at once, on a
// thread of its own, so that the host is never held in a report nobody reads.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vorn::Test {
class NotifySocket;
}

namespace VornPlatform::Test {

class ServiceManagerReports {
public:
    /// Opens the notification socket at `path` and reads it until the end of this object.
    explicit ServiceManagerReports(const std::filesystem::path& path);
    ~ServiceManagerReports();
    ServiceManagerReports(const ServiceManagerReports&) = delete;
    ServiceManagerReports& operator=(const ServiceManagerReports&) = delete;

    /// NOTIFY_SOCKET's value.
    const std::string& path() const;
    /// The reports so far, in their order, each as sent ("STATUS=...\nEXTEND_TIMEOUT_USEC=...").
    std::vector<std::string> told() const;
    /// Whether one report so far begins with `text`.
    bool toldStartingWith(const std::string& text) const;
    /// The reports so far on one line, for a failure's message.
    std::string printed() const;

private:
    std::unique_ptr<Vorn::Test::NotifySocket> m_socket;
    std::atomic<bool> m_reading{true};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_told;
    std::thread m_reader;
};

} // namespace VornPlatform::Test
