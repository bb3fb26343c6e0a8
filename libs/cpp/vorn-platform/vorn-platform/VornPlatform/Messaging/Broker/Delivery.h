#pragma once

#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/Records.h>

#include <string>
#include <utility>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// What one run of the delivering loop hands to the transports: per transport (there is mostly
/// one) the messages in order, each with its subscriptions in order, so that a transport can send
/// what a connection gets of them together. Not thread-safe.
class Delivery {
public:
    /// A message a transport did not take for one subscription.
    struct Failure {
        std::string topic;
        /// Read at the hand-over, while the transport is sure to be there.
        std::string brokerType;
        std::string error;
    };

    void add(IBroker& broker, Message& message, const Recipient& recipient);
    bool empty() const { return m_handOvers.empty(); }

    /// Hands each transport its messages. What a transport refused counts one failure per
    /// subscription, as when they are handed over one by one.
    std::vector<Failure> handOver() const;
    /// Every message of the delivery as not taken, for an error after the hand-over.
    std::vector<Failure> allFailed(const std::string& error) const;

private:
    using HandOver = std::pair<IBroker*, std::vector<MessageDelivery>>;

    static void addFailures(const HandOver& handOver, const std::string& error, std::vector<Failure>& failures);

    std::vector<HandOver> m_handOvers;
};

} // namespace VornPlatform::Messaging::Broker
