#pragma once

#include <Vorn/Platform/Caller.h>
#include <VornPlatform/DataStore/KeyScope.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VornPlatform::DataStore {

/// One stored key with its value and the caller whose part its bytes are. Never changed once
/// stored: a write stores a new entry, and whoever still holds the old one reads it as it was.
struct Entry {
    std::string key;
    std::string value;
    /// Whose write stored it, whose part its bytes are.
    Vorn::Platform::Caller writer;
};

/// The store's entries in byte-wise key order: a balanced (AVL) tree whose nodes versions share.
/// A copy costs one count, whatever the tree holds, and never sees a later change of the tree it
/// was copied from: a change makes new nodes for the path it changes wherever a node is shared,
/// and changes in place only the nodes that tree alone holds. So the store's thread hands its
/// readers a copy and they walk it on their own threads, the values never copied.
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
    /// The entry of the key, or null.
    const std::shared_ptr<const Entry>* find(std::string_view key) const;
    /// Stores the entry under its key, in place of the key's entry if it has one. Only the
    /// allocation of a node may throw; the tree is then safe to drop but not to use: a caller that
    /// needs all or nothing changes a copy and keeps it once every change is made.
    void put(std::shared_ptr<const Entry> entry);
    /// Removes the key's entry; nothing without one. Throws as put() does.
    void erase(std::string_view key);

    /// Calls fn(const Entry&) with each entry whose key is `from` or after it, in key order,
    /// while fn returns true.
    template <class F> void forEachFrom(std::string_view from, F&& fn) const;
    /// The same for the entries of the prefix's key and the keys below it (keyCoveredBy), in key
    /// order.
    template <class F> void forEachCoveredBy(const std::string& prefix, F&& fn) const;

private:
    struct Node {
        explicit Node(std::shared_ptr<const Entry> e) : entry(std::move(e)) {}
        std::atomic<uint32_t> refs{1};
        int32_t height = 1;
        Node* left = nullptr;
        Node* right = nullptr;
        std::shared_ptr<const Entry> entry;
    };

    static Node* hold(Node* node) noexcept;
    /// Gives one count of the node back; the last frees it and gives back its children's.
    static void drop(Node* node) noexcept;
    /// Makes the node in `slot` one this tree alone holds: a shared node is replaced by a new one
    /// with the same entry and children.
    static void own(Node*& slot);
    static int32_t height(const Node* node) { return node == nullptr ? 0 : node->height; }
    static void update(Node* node) noexcept;
    // On owned nodes; the child they lift is owned first.
    static void rotateLeft(Node*& slot);
    static void rotateRight(Node*& slot);
    static void rebalance(Node*& slot);
    static void put(Node*& slot, const std::shared_ptr<const Entry>& entry);
    static void erase(Node*& slot, std::string_view key);
    /// Unlinks the subtree's first entry and returns it.
    static std::shared_ptr<const Entry> takeFirst(Node*& slot);

    Node* m_root = nullptr;
};

template <class F> void EntryTree::forEachFrom(std::string_view from, F&& fn) const
{
    // The nodes whose entries come next, the nearest last: at most the tree's height.
    std::vector<const Node*> path;
    for (const Node* node = m_root; node != nullptr;) {
        if (std::string_view(node->entry->key) < from) {
            node = node->right;
        } else {
            path.push_back(node);
            node = node->left;
        }
    }
    while (!path.empty()) {
        const Node* node = path.back();
        path.pop_back();
        if (!fn(static_cast<const Entry&>(*node->entry)))
            return;
        for (const Node* next = node->right; next != nullptr; next = next->left)
            path.push_back(next);
    }
}

template <class F> void EntryTree::forEachCoveredBy(const std::string& prefix, F&& fn) const
{
    // The prefix's own key comes before every key below it, and before what else follows it
    // ("app.a" < "app.a.x"; "app.a!" between them is not covered).
    const std::string below = keysBelow(prefix);
    if (below != prefix)
        if (const std::shared_ptr<const Entry>* own = find(prefix); own != nullptr)
            if (!fn(static_cast<const Entry&>(**own)))
                return;
    forEachFrom(below, [&](const Entry& entry) { return entry.key.starts_with(below) && fn(entry); });
}

} // namespace VornPlatform::DataStore
