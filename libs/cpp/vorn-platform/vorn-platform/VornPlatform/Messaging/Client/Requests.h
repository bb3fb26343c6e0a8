#pragma once

#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/KeptCall.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Messaging/Filter.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VornPlatform::Messaging::Client {

/// The service operation a subscription calls with every message, kept for the caller that
/// subscribed it, whom its maker names: each call runs as that caller.
struct Callback {
    Callback(std::string service, std::string operation, Vorn::Platform::Caller owner)
        : call(std::move(service), std::move(operation), owner)
    {
    }
    /// The same target, whoever subscribed it: a subscription calls a target once per message, as
    /// the caller that subscribed it first (a second subscriber of the same target adds nothing).
    bool operator==(const Callback& other) const { return call.sameTarget(other.call); }
    std::string toJson() const;

    Vorn::Platform::KeptCall call;
};

/// A topic and its filter conditions; equal when topic and conditions (in order) are equal.
struct Subscription {
    std::string topic;
    Filter filters;
    bool operator==(const Subscription& other) const;
    /// {"topic":...,"filters":[{"param","op","value"}...]}
    std::string toJson() const;
};

struct SubscriptionHash {
    size_t operator()(const Subscription& subscription) const;
};

struct HelloData {
    std::string clientId;
    std::string clientVersion;
    std::string clientName;
    std::vector<std::string> supportedCommands;
    Vorn::Variant additionalInfo;
    bool operator==(const HelloData& other) const;
    std::string toJson() const;
};

/// One protocol frame as the client holds it.
///
/// A frame from the broker that the client cannot read (not JSON, no object, a key it needs missing
/// or of another type) fails the connection with a Vorn::GenericException that names the frame by
/// its kind and opcode and the key ("data.topic" for a key of the data), and the type it needs and
/// found; never a value of the broker's, so no bytes of the frame reach the error.
struct Frame {
    int32_t opcode = 0;
    Vorn::Variant data;
    std::string requestId;

    /// "opcode" (an integer of 32 bits), "data" (any value) and "requestId" (a string or null,
    /// which reads as "") must be present.
    static Frame parse(const std::string& text);
    /// {"opcode","data","requestId"}
    std::string toText() const;

    /// How errors name a frame of this opcode: "message (opcode 1)", "error (opcode 2)", "reply
    /// (opcode 3)", "command (opcode 4)", or "opcode N".
    std::string name() const;
    /// The subscription id a reply to a subscribe carries as its data: an integer.
    int64_t subscriptionId() const;
    /// The text an error frame's data carries as "msg"; "" when it has none (absent or null).
    std::string errorMessage() const;
};

/// What a message frame (opcode 1) carries in its data: every key must be there, each of its type.
struct MessageData {
    int64_t id = 0;
    int64_t subscriptionId = 0;
    std::string topic;
    /// The message's parameters as JSON text (any value).
    std::string params;

    static MessageData read(const Frame& frame);
};

/// What a plug-in asks of a broker: subscribe (0), unsubscribe (1) or hello (2).
class Request {
public:
    enum Type : int32_t { Subscribe = 0, Unsubscribe = 1, Hello = 2 };

    explicit Request(Type requestType) : type(requestType) {}
    virtual ~Request() = default;
    /// The description used as data of log records.
    virtual std::string toJson() const = 0;

    const Type type;
    /// The place the request holds of its URL's bound while it waits, taken for the caller that
    /// asked; a confirmed subscribe hands it on to its callback. None for a request beyond the bound
    /// (an unsubscribe that may still undo something) or one the client makes itself (the hello it
    /// says again after a reconnect).
    Vorn::Platform::Budget::Share place;
};

class SubscribeRequest : public Request {
public:
    SubscribeRequest(Callback requestCallback, Subscription requestSubscription, std::optional<int64_t> lastId = {})
        : Request(Subscribe), callback(std::move(requestCallback)), subscription(std::move(requestSubscription)),
          lastMessageId(lastId)
    {
    }
    std::string toJson() const override;
    /// Opcode 100: {"authToken":"","topic","filter",["lastMsgId"]}.
    Frame toFrame() const;

    Callback callback;
    Subscription subscription;
    std::optional<int64_t> lastMessageId;
};

class UnsubscribeRequest : public Request {
public:
    UnsubscribeRequest(Callback requestCallback, Subscription requestSubscription)
        : Request(Unsubscribe), callback(std::move(requestCallback)), subscription(std::move(requestSubscription))
    {
    }
    std::string toJson() const override;
    /// Opcode 101 with the id the broker gave the subscription.
    static Frame toFrame(int64_t subscriptionId);

    Callback callback;
    Subscription subscription;
};

class HelloRequest : public Request {
public:
    explicit HelloRequest(HelloData helloData) : Request(Hello), hello(std::move(helloData)) {}
    std::string toJson() const override;
    /// Opcode 200 with "authToken" "" and the five hello fields.
    Frame toFrame() const;

    HelloData hello;
};

} // namespace VornPlatform::Messaging::Client
