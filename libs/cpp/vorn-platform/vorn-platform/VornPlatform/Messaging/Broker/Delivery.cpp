/*
 * Groups the messages of one delivering run by transport, keeping the order in which they were
 * added, and turns whatever a transport refused into one failure per subscription. add() puts each
 * recipient on the last message entry of its transport when the message id matches. handOver()
 * then calls each transport's batch send once. allFailed() reports every entry as not taken with
 * one error text.
 */
#include <VornPlatform/Messaging/Broker/Delivery.h>

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace VornPlatform::Messaging::Broker {

void Delivery::add(IBroker& broker, Message& message, const Recipient& recipient)
{
    // A transport not seen before in this run goes to the end, so the hand-over order follows
    // first use.
    auto entry = std::find_if(m_handOvers.begin(), m_handOvers.end(),
                              [&broker](const HandOver& candidate) { return candidate.first == &broker; });
    if (entry == m_handOvers.end()) {
        entry = m_handOvers.emplace(m_handOvers.end(), &broker, std::vector<MessageDelivery>{});
    }
    std::vector<MessageDelivery>& messages = entry->second;
    // Only the last entry is compared. A message added again after another message for the same
    // transport gets a second entry and is not merged.
    if (messages.empty() || messages.back().messageId != message.id) {
        messages.push_back(MessageDelivery{message.id, message.topic->info.name, message.sharedParamsJson(), {}});
    }
    messages.back().recipients.push_back(recipient);
}

std::vector<Delivery::Failure> Delivery::handOver() const
{
    std::vector<Failure> failures;
    for (const HandOver& handOver : m_handOvers) {
        try {
            // An exception fails only this transport's messages, and the loop goes on to the next
            // transport.
            handOver.first->sendMessagesAsync(handOver.second);
        } catch (const std::exception& error) {
            addFailures(handOver, error.what(), failures);
        }
    }
    return failures;
}

std::vector<Delivery::Failure> Delivery::allFailed(const std::string& error) const
{
    std::vector<Failure> failures;
    for (const HandOver& handOver : m_handOvers) {
        addFailures(handOver, error, failures);
    }
    return failures;
}

void Delivery::addFailures(const HandOver& handOver, const std::string& error, std::vector<Failure>& failures)
{
    // One failure per recipient. For example, two messages with three and one subscriptions give
    // four failures, all carrying the same broker type and error.
    const std::string brokerType = typeid(*handOver.first).name();
    for (const MessageDelivery& message : handOver.second) {
        for (size_t i = 0; i < message.recipients.size(); ++i) {
            failures.push_back(Failure{message.topic, brokerType, error});
        }
    }
}

} // namespace VornPlatform::Messaging::Broker
