#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Vorn::Log {
class ILog;
class RateLimit;
} // namespace Vorn::Log

namespace VornPlatform::Messaging::Broker {
class Manager;
}

namespace VornPlatform::Messaging::Broker::WebSocket {

/// Reads one client frame of a connection, calls the broker core and gives the answer frame, if
/// any. No frame closes the connection: every failure becomes an error frame, and its log line is
/// rate-limited, so a client sending nothing but bad frames cannot flood the log. Thread-safe.
class FrameHandler {
public:
    FrameHandler(std::shared_ptr<Vorn::Log::ILog> log, std::string version);

    /// `isText` false for a binary WebSocket message (WebSocket opcode 2).
    std::optional<std::string> handle(Manager& core, int64_t connectionId, std::string_view payload, bool isText) const;

private:
    void logFailure(const std::string& message) const;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::string m_version;
    std::shared_ptr<Vorn::Log::RateLimit> m_failureLogLimit;
};

} // namespace VornPlatform::Messaging::Broker::WebSocket
