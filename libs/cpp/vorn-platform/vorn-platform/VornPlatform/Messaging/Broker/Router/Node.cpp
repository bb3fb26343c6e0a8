/*
 * Implements matching over the trie. A subscription node returns its own subscriptions merged with
 * what each operation child yields. An operation node resolves its param path in the message,
 * turns the value into text and descends only into the child filed under that text's key, which
 * keyOf gives on both lookup and creation.
 */
#include <Vorn/Strings.h>
#include <VornPlatform/Messaging/Broker/Records.h>
#include <VornPlatform/Messaging/Broker/Router/Node.h>

namespace VornPlatform::Messaging::Broker::Router {

Node::~Node() = default;

MatchResult NodeSubscription::match(const Message& message) const
{
    // Merging into a std::set keeps each subscription once even when several condition branches
    // reach it.
    MatchResult result = subscriptions;
    for (const auto& [key, child] : children) {
        MatchResult below = child->match(message);
        result.insert(below.begin(), below.end());
    }
    return result;
}

NodeOperation::NodeOperation(const std::string& param) : path(Vorn::explodeByString(param, ".")) {}

MatchResult NodeOperation::match(const Message& message) const
{
    const Vorn::Variant* reached = resolveFilterPath(message.params, path);
    // An object or array has no text form: the condition fails instead of breaking the delivery.
    if (reached == nullptr || reached->isMap() || reached->isVector()) {
        return {};
    }
    const NodeSubscription* child = findChild(filterValueText(*reached));
    return child ? child->match(message) : MatchResult{};
}

NodeSubscription* NodeOperation::findChild(const std::string& valueText) const
{
    const auto found = children.find(keyOf(valueText));
    return found == children.end() ? nullptr : static_cast<NodeSubscription*>(found->second.get());
}

NodeSubscription* NodeOperation::addChild(const Vorn::Variant& value)
{
    auto child = std::make_unique<NodeSubscription>();
    child->parent = this;
    child->key = keyOf(filterValueText(value));
    NodeSubscription* added = child.get();
    // Assigning through operator[] would replace a child already under that key; NodeTopic calls
    // this only after findChild found none.
    children[added->key] = std::move(child);
    return added;
}

// "ON" and "on" both file under "on", so either text finds the same child.
std::string NodeIEqual::keyOf(const std::string& valueText) const
{
    return Vorn::toLower(valueText);
}

} // namespace VornPlatform::Messaging::Broker::Router
