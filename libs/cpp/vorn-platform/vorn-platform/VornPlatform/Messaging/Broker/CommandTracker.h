#pragma once

#include <VornPlatform/Messaging/Broker/Records.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// The commands sent to clients until each ends: those a connection runs and those waiting for a
/// hello of their client that lists them. Every way a command ends hands back its completion, for
/// the caller to post once: a command it returns is no longer tracked, so it cannot end twice. Not
/// thread-safe: the core's lock guards it.
class CommandTracker {
public:
    using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;

    struct Completion {
        int64_t commandId = 0;
        std::shared_ptr<Command> command;
        Result result;
    };

    /// The command went to the connection at `at`: its execution and keep-alive times start.
    void handedOver(int64_t connectionId, int64_t commandId, const std::shared_ptr<Command>& command,
                    Clock::time_point at);
    void wait(const std::string& clientId, PendingCommand pending);
    /// The client's waiting commands whose type it now lists, no longer waiting.
    std::vector<PendingCommand> takeSupported(const std::string& clientId,
                                              const std::vector<std::string>& supportedCommands);

    /// A progress report: the keep-alive time starts again. Unknown commands change nothing.
    void inProgress(int64_t connectionId, int64_t commandId, Clock::time_point at);
    /// The command the connection finished; null when it runs no such command (any more).
    std::shared_ptr<Command> finish(int64_t connectionId, int64_t commandId);

    /// The client came back on another connection before its old one ended: the new one takes
    /// over the commands in flight.
    void moveConnection(int64_t from, int64_t to);
    /// The connection ended: its commands in flight end as ConnectionLost.
    std::vector<Completion> connectionLost(int64_t connectionId);

    /// The commands whose execution or keep-alive time passed at `at` (Timeout), and the waiting
    /// ones whose waiting time passed: NotSupported for a client that is connected, otherwise
    /// NotDelivered.
    std::vector<Completion> expire(Clock::time_point at, const std::function<bool(const std::string&)>& isConnected);
    /// Every command, in flight or waiting, ends with the result.
    std::vector<Completion> endAll(int32_t result);

    /// The commands in flight and waiting.
    size_t size() const;

private:
    using InFlight = std::unordered_map<int64_t, std::shared_ptr<Command>>;

    static bool isOverdue(const Command& command, Clock::time_point at);
    void expireInFlight(Clock::time_point at, std::vector<Completion>& ended);
    void expireWaiting(Clock::time_point at, const std::function<bool(const std::string&)>& isConnected,
                       std::vector<Completion>& ended);

    /// Per connection that runs any, its commands in flight by id.
    std::unordered_map<int64_t, InFlight> m_inFlight;
    /// Per client id, its waiting commands in the order they came.
    std::unordered_map<std::string, std::vector<PendingCommand>> m_waiting;
};

} // namespace VornPlatform::Messaging::Broker
