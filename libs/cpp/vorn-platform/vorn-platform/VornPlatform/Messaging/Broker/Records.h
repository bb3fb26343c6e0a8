#pragma once

#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/ClientInfo.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Command.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/CommandResult.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Messaging/Filter.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VornPlatform::Messaging::Broker {

class IBroker;
class ISource;

using Clock = std::chrono::steady_clock;
using CommandType = Vorn::Platform::Proxy::Messaging::Broker::CommandType;

/// A topic as a source declares it.
struct TopicInfo {
    std::string name;
    /// Milliseconds between two batches of the topic; 0 delivers every message at once.
    int64_t throttling = 0;
    /// Parameters whose values identify a message for merging while a batch waits.
    std::vector<std::string> keyParams;
};

struct TopicEntry {
    TopicInfo info;
    ISource* source = nullptr;
};

struct Connection;

struct Subscription {
    enum State : int32_t { AwaitingReplay = 0, Active = 1, Orphaned = 2 };

    int64_t id = 0;
    TopicEntry* topic = nullptr;
    Filter filter;
    int32_t state = Active;
    Clock::time_point expiresAt{};
    Connection* connection = nullptr;

    /// Topic, "|" and the filter's canonical text.
    const std::string& historyKey();

private:
    std::string m_historyKey;
};

struct Message {
    int64_t id = 0;
    Clock::time_point publishedAt{};
    TopicEntry* topic = nullptr;
    Vorn::Variant params;

    /// The JSON of params, computed once: by its sender, before the core's lock (see Manager::send).
    const std::string& paramsJson();
    /// The same text, shared: every delivery of the message and every frame made of it refer to it.
    const std::shared_ptr<const std::string>& sharedParamsJson();
    /// Topic, "|", then the whole params JSON or, per key parameter, its JSON and "|". A missing
    /// key parameter counts as null, so merging never depends on whether a batch was waiting.
    const std::string& mergeKey();

private:
    std::string m_mergeKey;
    std::shared_ptr<const std::string> m_paramsJson;
};

/// The core's record of a command: what travels, plus the callback and the timing.
struct Command : Vorn::Platform::Proxy::Messaging::Broker::Command {
    using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
    using Callback = std::function<void(int64_t commandId, const Result& result)>;

    Callback callback;
    Clock::time_point sentAt{};
    Clock::time_point lastKeepAlive{};
    /// Its sender's place among the open commands, given back as the command goes.
    Vorn::Platform::Budget::Share share;
};

struct PendingCommand {
    int64_t commandId = 0;
    std::shared_ptr<Command> command;
    Clock::time_point enqueuedAt{};
    std::chrono::seconds timeout{0};
};

struct Connection {
    int64_t id = 0;
    IBroker* broker = nullptr;
    /// A WebSocket client is an outside party: what the sources and receivers are asked for it
    /// (authorize, its hello, its end) runs as an API client of its own.
    Vorn::Platform::Caller caller;
    std::unordered_map<int64_t, Subscription*> subscriptions;
    std::optional<Vorn::Platform::Proxy::Messaging::Broker::ClientInfo> clientInfo;
};

using Batch = std::vector<std::unique_ptr<Message>>;

struct ThrottledTopicStats {
    std::shared_ptr<Batch> pendingBatch;
    Clock::time_point nextSendAt{};
    Clock::time_point windowEnd{};
};

} // namespace VornPlatform::Messaging::Broker
