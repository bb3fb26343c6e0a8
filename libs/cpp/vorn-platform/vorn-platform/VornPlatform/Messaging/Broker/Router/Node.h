#pragma once

#include <Vorn/Variant.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VornPlatform::Messaging::Broker {
struct Message;
struct Subscription;
} // namespace VornPlatform::Messaging::Broker

namespace VornPlatform::Messaging::Broker::Router {

using MatchResult = std::set<Subscription*>;

/// A node of the subscription tree: a trie over (operator, param, value text) of the filters,
/// below one child of the root per topic. Not thread-safe: the broker core's mutex guards it.
class Node : public std::enable_shared_from_this<Node> {
public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    /// The subscriptions below this node that the message reaches, each once.
    virtual MatchResult match(const Message& message) const = 0;
    /// Whether the node holds nothing any more and may be pruned.
    virtual bool isEmpty() const = 0;

    Node* parent = nullptr;
    /// The key under which the parent files this node: pruning erases it by key instead of
    /// scanning the parent's children, which for one condition may be as many as its values.
    std::string key;
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
};

/// Where conditions have held so far: the subscriptions whose filters end here, and the condition
/// nodes keyed "%d|%s" (operator, param).
class NodeSubscription : public Node {
public:
    MatchResult match(const Message& message) const override;
    bool isEmpty() const override { return children.empty() && subscriptions.empty(); }

    std::set<Subscription*> subscriptions;
};

/// A condition on one param path; its children are keyed by value text.
class NodeOperation : public Node {
public:
    explicit NodeOperation(const std::string& param);

    MatchResult match(const Message& message) const override;
    bool isEmpty() const override { return children.empty(); }

    virtual NodeSubscription* findChild(const std::string& valueText) const;
    virtual NodeSubscription* addChild(const Vorn::Variant& value);

    std::vector<std::string> path;

protected:
    /// The key under which a value text is filed.
    virtual std::string keyOf(const std::string& valueText) const = 0;
};

class NodeEqual : public NodeOperation {
public:
    using NodeOperation::NodeOperation;

protected:
    std::string keyOf(const std::string& valueText) const override { return valueText; }
};

/// Equality after ASCII lower-casing of both texts.
class NodeIEqual : public NodeOperation {
public:
    using NodeOperation::NodeOperation;

protected:
    std::string keyOf(const std::string& valueText) const override;
};

} // namespace VornPlatform::Messaging::Broker::Router
