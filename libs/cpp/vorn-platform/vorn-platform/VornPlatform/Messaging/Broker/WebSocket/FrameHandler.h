#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Messaging::Broker {
class Manager;
}

namespace VornPlatform::Messaging::Broker::WebSocket {

/// Reads one client frame of a connection, calls the broker core and gives the answer frame, if
/// any. No frame closes the connection: every failure becomes an error frame. Stateless; called
/// on the server's loop thread.
class FrameHandler {
public:
    FrameHandler(std::shared_ptr<Vorn::Log::ILog> log, std::string version);

    /// `isText` false for a binary WebSocket message (WebSocket opcode 2).
    std::optional<std::string> handle(Manager& core, int64_t connectionId, std::string_view payload,
                                      bool isText) const;

private:
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::string m_version;
};

} // namespace VornPlatform::Messaging::Broker::WebSocket
