/*
 * Tracks commands in two maps: those in flight, by connection and then command id, and those
 * waiting, by client, for a hello that lists their type. Each way a command ends (finish,
 * connectionLost, expire, endAll) removes it from its map before handing it back, and an inner map
 * or list left empty is erased with it. Time comes only from the caller, so deadlines pass only
 * when expire is called with a later time.
 */
#include <VornPlatform/Messaging/Broker/CommandTracker.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace VornPlatform::Messaging::Broker {

namespace {

/// The command's wire name; none for a type without one, which no client can list, so that such
/// a command waits until its time runs out instead of breaking the hello that found it.
std::optional<std::string> typeNameOf(const Command& command)
{
    // Only a std::exception means there is no name; an exception of another type still leaves this
    // function.
    try {
        return Vorn::Platform::Proxy::Messaging::Broker::commandTypeToString(command.type);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void CommandTracker::handedOver(int64_t connectionId, int64_t commandId, const std::shared_ptr<Command>& command,
                                Clock::time_point at)
{
    // Both clocks start at the hand-over, so the keep-alive deadline is first counted from the
    // same instant as the execution deadline.
    command->sentAt = at;
    command->lastKeepAlive = at;
    // A second hand-over with the same connection and command id replaces the command held without
    // ending the first one.
    m_inFlight[connectionId][commandId] = command;
}

void CommandTracker::wait(const std::string& clientId, PendingCommand pending)
{
    m_waiting[clientId].push_back(std::move(pending));
}

std::vector<PendingCommand> CommandTracker::takeSupported(const std::string& clientId,
                                                          const std::vector<std::string>& supportedCommands)
{
    const auto found = m_waiting.find(clientId);
    if (found == m_waiting.end()) {
        return {};
    }
    std::vector<PendingCommand> supported;
    std::vector<PendingCommand> stillWaiting;
    // One pass sorts each pending command into exactly one of the two lists, keeping their order;
    // the client's own list holds only moved-from entries until it is replaced below.
    for (PendingCommand& pending : found->second) {
        const std::optional<std::string> typeName = typeNameOf(*pending.command);
        // A command with no wire name is never listed, whatever the client supports.
        const bool listed = typeName && std::find(supportedCommands.begin(), supportedCommands.end(), *typeName) !=
                                            supportedCommands.end();
        (listed ? supported : stillWaiting).push_back(std::move(pending));
    }
    // No empty list is kept for a client whose commands were all taken.
    if (stillWaiting.empty()) {
        m_waiting.erase(found);
    } else {
        found->second = std::move(stillWaiting);
    }
    return supported;
}

void CommandTracker::inProgress(int64_t connectionId, int64_t commandId, Clock::time_point at)
{
    const auto connection = m_inFlight.find(connectionId);
    // A connection or command no longer tracked (finished, expired, lost) is ignored, so a late
    // progress report brings nothing back.
    if (connection == m_inFlight.end()) {
        return;
    }
    const auto found = connection->second.find(commandId);
    if (found != connection->second.end()) {
        found->second->lastKeepAlive = at;
    }
}

std::shared_ptr<Command> CommandTracker::finish(int64_t connectionId, int64_t commandId)
{
    const auto connection = m_inFlight.find(connectionId);
    if (connection == m_inFlight.end()) {
        return nullptr;
    }
    const auto found = connection->second.find(commandId);
    if (found == connection->second.end()) {
        return nullptr;
    }
    // Moved out before erasing, so a second finish with the same ids returns null.
    std::shared_ptr<Command> command = std::move(found->second);
    connection->second.erase(found);
    if (connection->second.empty()) {
        m_inFlight.erase(connection);
    }
    return command;
}

void CommandTracker::moveConnection(int64_t from, int64_t to)
{
    const auto old = m_inFlight.find(from);
    if (old == m_inFlight.end()) {
        return;
    }
    // Merged rather than assigned, so commands the new connection already runs are kept; an id
    // present in both ends up with the old connection's command.
    InFlight moving = std::move(old->second);
    m_inFlight.erase(old);
    InFlight& taking = m_inFlight[to];
    for (auto& [commandId, command] : moving) {
        taking[commandId] = std::move(command);
    }
}

std::vector<CommandTracker::Completion> CommandTracker::connectionLost(int64_t connectionId)
{
    std::vector<Completion> ended;
    const auto connection = m_inFlight.find(connectionId);
    if (connection == m_inFlight.end()) {
        return ended;
    }
    for (auto& [commandId, command] : connection->second) {
        // The command is moved into the completion; the map is erased after the loop so the
        // iteration is not invalidated.
        ended.push_back(Completion{commandId, std::move(command), Result{Result::ConnectionLost, {}}});
    }
    m_inFlight.erase(connection);
    return ended;
}

std::vector<CommandTracker::Completion>
CommandTracker::expire(Clock::time_point at, const std::function<bool(const std::string&)>& isConnected)
{
    std::vector<Completion> ended;
    // In-flight commands are checked first, so Timeout completions precede the waiting ones in the
    // list.
    expireInFlight(at, ended);
    expireWaiting(at, isConnected, ended);
    return ended;
}

bool CommandTracker::isOverdue(const Command& command, Clock::time_point at)
{
    // Whichever deadline comes first ends it: with executionTimeout 60 and keepAliveTimeout 10, a
    // command sent at t=0 whose last progress came at t=25 is overdue from t=35; reaching a
    // deadline exactly counts as overdue.
    return at >= command.sentAt + std::chrono::seconds(command.executionTimeout) ||
           at >= command.lastKeepAlive + std::chrono::seconds(command.keepAliveTimeout);
}

void CommandTracker::expireInFlight(Clock::time_point at, std::vector<Completion>& ended)
{
    for (auto connection = m_inFlight.begin(); connection != m_inFlight.end();) {
        InFlight& commands = connection->second;
        for (auto command = commands.begin(); command != commands.end();) {
            if (isOverdue(*command->second, at)) {
                ended.push_back(Completion{command->first, std::move(command->second), Result{Result::Timeout, {}}});
                command = commands.erase(command);
            } else {
                ++command;
            }
        }
        // erase returns the next connection, so the loop advances whether or not it drops an
        // emptied one.
        connection = commands.empty() ? m_inFlight.erase(connection) : std::next(connection);
    }
}

void CommandTracker::expireWaiting(Clock::time_point at, const std::function<bool(const std::string&)>& isConnected,
                                   std::vector<Completion>& ended)
{
    for (auto client = m_waiting.begin(); client != m_waiting.end();) {
        // Decided once per client at this call: a connected client's hello did not list the
        // command (NotSupported), otherwise the client never came for it (NotDelivered).
        const int32_t result = isConnected(client->first) ? Result::NotSupported : Result::NotDelivered;
        std::vector<PendingCommand>& list = client->second;
        for (auto pending = list.begin(); pending != list.end();) {
            // Reaching enqueuedAt + timeout exactly counts as expired.
            if (at >= pending->enqueuedAt + pending->timeout) {
                ended.push_back(Completion{pending->commandId, std::move(pending->command), Result{result, {}}});
                pending = list.erase(pending);
            } else {
                ++pending;
            }
        }
        client = list.empty() ? m_waiting.erase(client) : std::next(client);
    }
}

std::vector<CommandTracker::Completion> CommandTracker::endAll(int32_t result)
{
    std::vector<Completion> ended;
    for (auto& [connectionId, commands] : m_inFlight) {
        for (auto& [commandId, command] : commands) {
            ended.push_back(Completion{commandId, std::move(command), Result{result, {}}});
        }
    }
    for (auto& [clientId, list] : m_waiting) {
        for (PendingCommand& pending : list) {
            ended.push_back(Completion{pending.commandId, std::move(pending.command), Result{result, {}}});
        }
    }
    // Cleared only after every command was moved into the list, so none stays tracked to end a
    // second time.
    m_inFlight.clear();
    m_waiting.clear();
    return ended;
}

size_t CommandTracker::size() const
{
    // Counts single commands across all connections and clients, not the connections or clients
    // themselves.
    size_t commands = 0;
    for (const auto& [connection, inFlight] : m_inFlight) {
        commands += inFlight.size();
    }
    for (const auto& [client, waiting] : m_waiting) {
        commands += waiting.size();
    }
    return commands;
}

} // namespace VornPlatform::Messaging::Broker
