/*
 * Builds, walks and prunes the subscription trie below the root. addSubscription descends from the
 * topic node through one operation node and one value node per filter condition, creating what is
 * missing, and files the subscription at the last value node. removeSubscription retraces that
 * path without creating anything, then erases nodes upward while they are empty. Operation nodes
 * are keyed by operationKey and value nodes by keyOf, so add and remove reach the same node for
 * the same filter.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <VornPlatform/Messaging/Broker/Records.h>
#include <VornPlatform/Messaging/Broker/Router/NodeTopic.h>

namespace VornPlatform::Messaging::Broker::Router {

namespace {

std::string operationKey(const FilterCondition& condition)
{
    // E.g. operator value 1 and param "device.id" give "1|device.id", so equals and iequals on one
    // param get separate operation nodes.
    return Vorn::format("%d|%s", static_cast<int>(condition.op), condition.param.c_str());
}

std::unique_ptr<NodeOperation> makeOperation(const FilterCondition& condition)
{
    switch (condition.op) {
    case FilterOperator::equals:
        return std::make_unique<NodeEqual>(condition.param);
    case FilterOperator::iequals:
        return std::make_unique<NodeIEqual>(condition.param);
    }
    // Reached only for operator values outside the switch; addSubscription refuses those before
    // any node is made.
    throw Vorn::GenericException("Unsupported filter operator");
}

} // namespace

MatchResult NodeTopic::match(const Message& message) const
{
    const auto found = children.find(message.topic->info.name);
    return found == children.end() ? MatchResult{} : found->second->match(message);
}

void NodeTopic::addSubscription(Subscription& subscription)
{
    // Every check comes before the first node is made, so a refused filter leaves nothing behind.
    std::vector<std::string> valueTexts;
    for (const FilterCondition& condition : subscription.filter) {
        if (condition.op != FilterOperator::equals && condition.op != FilterOperator::iequals) {
            throw Vorn::GenericException("Unsupported filter operator");
        }
        valueTexts.push_back(filterValueText(condition.value));
    }

    // operator[] inserts an empty slot for a new topic; it is filled at once, so no null child
    // stays behind.
    std::unique_ptr<Node>& topicSlot = children[subscription.topic->info.name];
    if (!topicSlot) {
        topicSlot = std::make_unique<NodeSubscription>();
        topicSlot->parent = this;
        topicSlot->key = subscription.topic->info.name;
    }
    auto* current = static_cast<NodeSubscription*>(topicSlot.get());
    for (const FilterCondition& condition : subscription.filter) {
        const std::string key = operationKey(condition);
        std::unique_ptr<Node>& operationSlot = current->children[key];
        if (!operationSlot) {
            operationSlot = makeOperation(condition);
            operationSlot->parent = current;
            operationSlot->key = key;
        }
        auto* operation = static_cast<NodeOperation*>(operationSlot.get());
        // Looked up before added, so subscriptions with the same condition share one value node;
        // for iequals "ON" finds the node filed as "on".
        NodeSubscription* next = operation->findChild(filterValueText(condition.value));
        current = next ? next : operation->addChild(condition.value);
    }
    // A set, so filing the same subscription twice keeps it once.
    current->subscriptions.insert(&subscription);
}

void NodeTopic::removeSubscription(Subscription& subscription)
{
    const auto topicFound = children.find(subscription.topic->info.name);
    if (topicFound == children.end()) {
        return;
    }
    auto* current = static_cast<NodeSubscription*>(topicFound->second.get());
    for (const FilterCondition& condition : subscription.filter) {
        const auto operationFound = current->children.find(operationKey(condition));
        if (operationFound == current->children.end()) {
            return;
        }
        const auto* operation = static_cast<const NodeOperation*>(operationFound->second.get());
        NodeSubscription* next = nullptr;
        // A value with no text form could never have been filed, so its conversion error just
        // means there is nothing to remove.
        try {
            next = operation->findChild(filterValueText(condition.value));
        } catch (const std::exception&) {
        }
        if (next == nullptr) {
            return;
        }
        current = next;
    }
    current->subscriptions.erase(&subscription);

    Node* node = current;
    // E.g. the only subscription of a topic with one condition: its value node, then the operation
    // node, then the topic node go empty and are erased in turn; the root ends the loop.
    while (node != this && node->isEmpty()) {
        Node* parent = node->parent;
        // Found first: the key to erase by belongs to the node the erase destroys.
        parent->children.erase(parent->children.find(node->key));
        node = parent;
    }
}

} // namespace VornPlatform::Messaging::Broker::Router
