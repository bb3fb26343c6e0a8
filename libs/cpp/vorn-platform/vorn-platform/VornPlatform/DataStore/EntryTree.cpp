#include <VornPlatform/DataStore/EntryTree.h>

#include <Vorn/Format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace VornPlatform::DataStore {

EntryTree::EntryTree(const EntryTree& other) noexcept : m_root(hold(other.m_root)) {}

EntryTree::EntryTree(EntryTree&& other) noexcept : m_root(std::exchange(other.m_root, nullptr)) {}

EntryTree& EntryTree::operator=(const EntryTree& other) noexcept
{
    Node* const old = m_root;
    m_root = hold(other.m_root);
    drop(old);
    return *this;
}

EntryTree& EntryTree::operator=(EntryTree&& other) noexcept
{
    if (this != &other)
        drop(std::exchange(m_root, std::exchange(other.m_root, nullptr)));
    return *this;
}

EntryTree::~EntryTree()
{
    drop(m_root);
}

EntryTree::Node* EntryTree::create(std::string_view key, std::shared_ptr<const StoredValue> stored)
{
    // One block: the node, then its key's bytes.
    void* const block = ::operator new(sizeof(Node) + key.size());
    Node* const node = new (block) Node(key.size(), std::move(stored));
    std::memcpy(const_cast<char*>(node->key().data()), key.data(), key.size());
    return node;
}

EntryTree::Node* EntryTree::hold(Node* node) noexcept
{
    if (node != nullptr)
        node->m_refs.fetch_add(1, std::memory_order_relaxed);
    return node;
}

void EntryTree::drop(Node* node) noexcept
{
    // Paired with own()'s look at the count: whoever frees a node or finds it held alone sees
    // every read of it made through a copy that let it go.
    if (node == nullptr || node->m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    drop(node->m_left);
    drop(node->m_right);
    node->~Node();
    // Unsized: clang declares the sized form only with -fsized-deallocation, which g++ turns on.
    ::operator delete(static_cast<void*>(node));
}

void EntryTree::own(Node*& slot)
{
    Node* const shared = slot;
    // A count of one cannot rise meanwhile: only the tree holding the node copies it, and that is
    // this thread's.
    if (shared->m_refs.load(std::memory_order_acquire) == 1)
        return;
    Node* copy = create(shared->key(), shared->m_stored);
    copy->m_height = shared->m_height;
    copy->m_left = hold(shared->m_left);
    copy->m_right = hold(shared->m_right);
    slot = copy;
    drop(shared);
}

void EntryTree::update(Node* node) noexcept
{
    node->m_height = 1 + std::max(height(node->m_left), height(node->m_right));
}

void EntryTree::rotateLeft(Node*& slot)
{
    Node* const node = slot;
    own(node->m_right);
    Node* const lifted = node->m_right;
    node->m_right = lifted->m_left;
    lifted->m_left = node;
    update(node);
    update(lifted);
    slot = lifted;
}

void EntryTree::rotateRight(Node*& slot)
{
    Node* const node = slot;
    own(node->m_left);
    Node* const lifted = node->m_left;
    node->m_left = lifted->m_right;
    lifted->m_right = node;
    update(node);
    update(lifted);
    slot = lifted;
}

void EntryTree::rebalance(Node*& slot)
{
    Node* const node = slot;
    update(node);
    const int32_t balance = height(node->m_left) - height(node->m_right);
    if (balance > 1) {
        if (height(node->m_left->m_left) < height(node->m_left->m_right)) {
            own(node->m_left);
            rotateLeft(node->m_left);
        }
        rotateRight(slot);
    } else if (balance < -1) {
        if (height(node->m_right->m_right) < height(node->m_right->m_left)) {
            own(node->m_right);
            rotateRight(node->m_right);
        }
        rotateLeft(slot);
    }
}

const Entry* EntryTree::find(std::string_view key) const
{
    for (const Node* node = m_root; node != nullptr;) {
        const int order = key.compare(node->key());
        if (order == 0)
            return node;
        node = order < 0 ? node->m_left : node->m_right;
    }
    return nullptr;
}

Entry* EntryTree::findOwned(std::string_view key)
{
    for (Node* node = m_root; node != nullptr;) {
        // Paired with drop() as in own(): a copy that let the node go has ended its reads of it.
        if (node->m_refs.load(std::memory_order_acquire) != 1)
            return nullptr;
        const int order = key.compare(node->key());
        if (order == 0)
            return node;
        node = order < 0 ? node->m_left : node->m_right;
    }
    return nullptr;
}

void EntryTree::put(std::string_view key, std::shared_ptr<const StoredValue> stored)
{
    put(m_root, key, stored);
}

void EntryTree::put(Node*& slot, std::string_view key, const std::shared_ptr<const StoredValue>& stored)
{
    if (slot == nullptr) {
        slot = create(key, stored);
        return;
    }
    own(slot);
    Node* const node = slot;
    const int order = key.compare(node->key());
    if (order == 0) {
        node->m_stored = stored;
        return;
    }
    put(order < 0 ? node->m_left : node->m_right, key, stored);
    rebalance(slot);
}

void EntryTree::erase(std::string_view key)
{
    // No node is copied for a key that is not there.
    if (find(key) != nullptr)
        erase(m_root, key);
}

void EntryTree::erase(Node*& slot, std::string_view key)
{
    own(slot);
    Node* const node = slot;
    const int order = key.compare(node->key());
    if (order < 0) {
        erase(node->m_left, key);
    } else if (order > 0) {
        erase(node->m_right, key);
    } else {
        // Its one child (or none) takes its place, or with two the first node after it does; either
        // way with the count the node held.
        Node* next = nullptr;
        const bool bothChildren = node->m_left != nullptr && node->m_right != nullptr;
        if (!bothChildren) {
            next = node->m_left != nullptr ? node->m_left : node->m_right;
        } else {
            next = takeFirst(node->m_right);
            next->m_left = node->m_left;
            next->m_right = node->m_right;
        }
        slot = next;
        node->m_left = node->m_right = nullptr;
        drop(node);
        // A child that took its place brings its own balanced subtree.
        if (!bothChildren)
            return;
    }
    rebalance(slot);
}

EntryTree::Node* EntryTree::takeFirst(Node*& slot)
{
    own(slot);
    Node* const node = slot;
    if (node->m_left == nullptr) {
        slot = node->m_right;
        node->m_right = nullptr;
        return node;
    }
    Node* const first = takeFirst(node->m_left);
    rebalance(slot);
    return first;
}

size_t EntryTree::checkInvariant() const
{
    size_t count = 0;
    bool first = true;
    std::string_view last;
    // Depth first, left to right: each key is checked against the one walked before it.
    struct Check {
        size_t& count;
        bool& first;
        std::string_view& last;
        int32_t operator()(const Node* node) const
        {
            if (node == nullptr)
                return 0;
            if (node->m_refs.load(std::memory_order_acquire) == 0)
                throw std::logic_error(Vorn::format("EntryTree: a linked node is held by nobody | key=%.*s",
                                                    static_cast<int>(node->key().size()), node->key().data()));
            const int32_t left = (*this)(node->m_left);
            if (!first && !(last < node->key()))
                throw std::logic_error(Vorn::format("EntryTree: keys out of order | before=%.*s | key=%.*s",
                                                    static_cast<int>(last.size()), last.data(),
                                                    static_cast<int>(node->key().size()), node->key().data()));
            first = false;
            last = node->key();
            ++count;
            const int32_t right = (*this)(node->m_right);
            if (node->m_height != 1 + std::max(left, right))
                throw std::logic_error(
                    Vorn::format("EntryTree: a stored height is not the subtree's | key=%.*s | stored=%d | actual=%d",
                                 static_cast<int>(node->key().size()), node->key().data(), node->m_height,
                                 1 + std::max(left, right)));
            if (left - right > 1 || right - left > 1)
                throw std::logic_error(Vorn::format("EntryTree: a node out of balance | key=%.*s | left=%d | right=%d",
                                                    static_cast<int>(node->key().size()), node->key().data(), left,
                                                    right));
            return node->m_height;
        }
    };
    Check{count, first, last}(m_root);
    return count;
}

} // namespace VornPlatform::DataStore
