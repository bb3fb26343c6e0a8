#pragma once

#include <Vorn/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace VornPlatform::Messaging::Broker {

/// The source that owns the topic refused the subscription.
class AuthorizationException : public Vorn::GenericException {
public:
    AuthorizationException() : Vorn::GenericException("Authorization failed", 0) {}
    ~AuthorizationException() override;
};

/// No source offers the topic: "Unknown topic '%s'".
class UnknownTopicException : public Vorn::GenericException {
public:
    explicit UnknownTopicException(const std::string& topic);
    ~UnknownTopicException() override;
};

/// The subscription does not exist or belongs to another connection.
class UnknownSubscriptionException : public Vorn::GenericException {
public:
    UnknownSubscriptionException() : Vorn::GenericException("Unknown subscription ID", 0) {}
    ~UnknownSubscriptionException() override;
};

/// The connection holds as many subscriptions as one connection may.
class TooManySubscriptionsException : public Vorn::GenericException {
public:
    explicit TooManySubscriptionsException(int64_t limit);
    ~TooManySubscriptionsException() override;
};

/// A message larger than the transport can hold for its clients: no client could be sent it.
/// "Message is too large for the broker's clients | parameter=params | frameBytes=N | maximum=M"
/// and, when given, " | setting=..." naming the bound's setting.
class MessageTooLargeException : public Vorn::GenericException {
public:
    MessageTooLargeException(size_t frameBytes, size_t maximum, const std::string& setting);
    ~MessageTooLargeException() override;
};

/// The connection is not (or no longer) known: a client that has just gone, or whose client id
/// another connection took over, can still have frames on their way.
class UnknownConnectionException : public Vorn::GenericException {
public:
    UnknownConnectionException() : Vorn::GenericException("Connection not found", 0) {}
    ~UnknownConnectionException() override;
};

} // namespace VornPlatform::Messaging::Broker
