#pragma once

#include <VornPlatform/Messaging/Broker/Router/Node.h>

namespace VornPlatform::Messaging::Broker::Router {

/// The root of the subscription tree, children keyed by topic name. Never pruned; clearing its
/// children empties the tree.
class NodeTopic : public Node {
public:
    MatchResult match(const Message& message) const override;
    bool isEmpty() const override { return false; }

    /// Files the subscription under its topic and conditions. A condition value without a text
    /// form (an object or array) throws the value type's conversion error and leaves the tree
    /// unchanged; an operator other than 0 and 1 throws "Unsupported filter operator".
    void addSubscription(Subscription& subscription);
    /// Takes the subscription out and prunes the nodes it leaves empty; unknown ones change nothing.
    void removeSubscription(Subscription& subscription);
};

} // namespace VornPlatform::Messaging::Broker::Router
