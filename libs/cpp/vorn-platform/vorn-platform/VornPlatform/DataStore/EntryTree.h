#pragma once

#include <Vorn/Platform/Caller.h>
#include <VornPlatform/DataStore/KeyScope.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VornPlatform::DataStore {

/// A stored value and the caller whose write stored it, whose part its bytes (and its key's) are.
/// Never changed once stored: a write stores a new one, and whoever still holds the old one reads
/// it as it was. Every version of the tree that holds the key shares it.
struct StoredValue {
    std::string value;
    Vorn::Platform::Caller writer;
};

/// One stored key with its value, as a tree holds it: a node of the tree, its key's bytes in the
/// same allocation, so a look-up reads one block a level. Valid while a tree holding it lives;
/// a reader that keeps the value beyond that keeps stored().
class Entry {
public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::string_view key() const noexcept { return {reinterpret_cast<const char*>(this + 1), m_keySize}; }
    const std::string& value() const noexcept { return m_stored->value; }
    Vorn::Platform::Caller writer() const noexcept { return m_stored->writer; }
    const std::shared_ptr<const StoredValue>& stored() const noexcept { return m_stored; }

private:
    friend class EntryTree;
    Entry(size_t keySize, std::shared_ptr<const StoredValue> stored) noexcept
        : m_keySize(keySize), m_stored(std::move(stored))
    {
    }
    ~Entry() = default;

    /// The trees and nodes holding it.
    std::atomic<uint32_t> m_refs{1};
    int32_t m_height = 1;
    size_t m_keySize;
    Entry* m_left = nullptr;
    Entry* m_right = nullptr;
    std::shared_ptr<const StoredValue> m_stored;
    // The key's bytes follow.
};

/// The store's entries in byte-wise key order: a balanced (AVL) tree whose nodes versions share.
/// A copy costs one count, whatever the tree holds, and never sees a later change of the tree it
/// was copied from: a change makes new nodes for the path it changes wherever a node is shared,
/// and changes in place only the nodes that tree alone holds. So the store's thread hands its
/// readers a copy and they walk it on their own threads, the values never copied.
///
/// What every change keeps, and checkInvariant() checks: the keys ascend strictly from left to
/// right; a node's height is exactly one more than its higher child's (a leaf's is 1); the heights
/// of a node's two children differ by at most one; and every node is held by at least the one
/// tree or node that links it. The balance bounds a tree of n entries to a height below
/// 1.44 log2(n + 2), 28 levels for ten million entries: it is what bounds the depth of every
/// recursion here (put, erase, takeFirst, drop, checkInvariant) and the path a walk keeps.
///
/// One tree object is used by one thread at a time; copies of it may be read, changed and
/// dropped on any threads at once.
class EntryTree {
public:
    EntryTree() = default;
    EntryTree(const EntryTree& other) noexcept;
    EntryTree(EntryTree&& other) noexcept;
    EntryTree& operator=(const EntryTree& other) noexcept;
    EntryTree& operator=(EntryTree&& other) noexcept;
    ~EntryTree();

    bool empty() const { return m_root == nullptr; }
    /// The levels of the tree: 0 for an empty one.
    int32_t height() const { return height(m_root); }
    /// The key's entry, or null.
    const Entry* find(std::string_view key) const;
    /// Stores the value under the key, in place of the key's entry if it has one. Only the
    /// allocation of a node may throw; the tree is then safe to drop but not to use: a caller that
    /// needs all or nothing changes a copy and keeps it once every change is made.
    void put(std::string_view key, std::shared_ptr<const StoredValue> stored);
    /// Removes the key's entry; nothing without one. Throws as put() does.
    void erase(std::string_view key);
    /// The key's entry when this tree alone holds it and every node above it, so that no copy of
    /// the tree reaches it and replace() may change it in place; null otherwise.
    Entry* findOwned(std::string_view key);
    /// Gives an entry findOwned() returned another value, in place: it allocates nothing and never
    /// throws, so a change made of such replacements is all or nothing without a copy of the tree.
    static void replace(Entry& entry, std::shared_ptr<const StoredValue> stored) noexcept
    {
        entry.m_stored = std::move(stored);
    }

    /// Calls fn(const Entry&) with each entry whose key is `from` or after it, in key order,
    /// while fn returns true.
    template <class F> void forEachFrom(std::string_view from, F&& fn) const;
    /// The same for the entries of the prefix's key and the keys below it (keyCoveredBy), in key
    /// order.
    template <class F> void forEachCoveredBy(const std::string& prefix, F&& fn) const;

    /// Checks what the class comment says every change keeps, over the whole tree; returns the
    /// number of entries, or throws std::logic_error naming the rule broken and where. For tests.
    size_t checkInvariant() const;

private:
    using Node = Entry;

    /// A new node of the key, held once, without children.
    static Node* create(std::string_view key, std::shared_ptr<const StoredValue> stored);
    static Node* hold(Node* node) noexcept;
    /// Gives one count of the node back; the last frees it and gives back its children's.
    static void drop(Node* node) noexcept;
    /// Makes the node in `slot` one this tree alone holds: a shared node is replaced by a new one
    /// with the same key, value and children.
    static void own(Node*& slot);
    static int32_t height(const Node* node) { return node == nullptr ? 0 : node->m_height; }
    static void update(Node* node) noexcept;
    // On owned nodes; the child they lift is owned first.
    static void rotateLeft(Node*& slot);
    static void rotateRight(Node*& slot);
    static void rebalance(Node*& slot);
    static void put(Node*& slot, std::string_view key, const std::shared_ptr<const StoredValue>& stored);
    static void erase(Node*& slot, std::string_view key);
    /// Unlinks the subtree's first node and returns it, owned and without children.
    static Node* takeFirst(Node*& slot);

    Node* m_root = nullptr;
};

template <class F> void EntryTree::forEachFrom(std::string_view from, F&& fn) const
{
    // The nodes whose entries come next, the nearest last: at most the tree's height.
    std::vector<const Node*> path;
    path.reserve(static_cast<size_t>(height()));
    for (const Node* node = m_root; node != nullptr;) {
        if (node->key() < from) {
            node = node->m_right;
        } else {
            path.push_back(node);
            node = node->m_left;
        }
    }
    while (!path.empty()) {
        const Node* node = path.back();
        path.pop_back();
        if (!fn(static_cast<const Entry&>(*node)))
            return;
        for (const Node* next = node->m_right; next != nullptr; next = next->m_left)
            path.push_back(next);
    }
}

template <class F> void EntryTree::forEachCoveredBy(const std::string& prefix, F&& fn) const
{
    // The prefix's own key comes before every key below it, and before what else follows it
    // ("app.a" < "app.a.x"; "app.a!" between them is not covered).
    const std::string below = keysBelow(prefix);
    if (below != prefix)
        if (const Entry* own = find(prefix); own != nullptr)
            if (!fn(*own))
                return;
    forEachFrom(below, [&](const Entry& entry) { return entry.key().starts_with(below) && fn(entry); });
}

} // namespace VornPlatform::DataStore
