#include <VornPlatform/DataStore/EntryTree.h>

#include <algorithm>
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

EntryTree::Node* EntryTree::hold(Node* node) noexcept
{
    if (node != nullptr)
        node->refs.fetch_add(1, std::memory_order_relaxed);
    return node;
}

void EntryTree::drop(Node* node) noexcept
{
    // Paired with own()'s look at the count: whoever frees a node or finds it held alone sees
    // every read of it made through a copy that let it go.
    if (node == nullptr || node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    drop(node->left);
    drop(node->right);
    delete node;
}

void EntryTree::own(Node*& slot)
{
    Node* const shared = slot;
    // A count of one cannot rise meanwhile: only the tree holding the node copies it, and that is
    // this thread's.
    if (shared->refs.load(std::memory_order_acquire) == 1)
        return;
    Node* copy = new Node(shared->entry);
    copy->height = shared->height;
    copy->left = hold(shared->left);
    copy->right = hold(shared->right);
    slot = copy;
    drop(shared);
}

void EntryTree::update(Node* node) noexcept
{
    node->height = 1 + std::max(height(node->left), height(node->right));
}

void EntryTree::rotateLeft(Node*& slot)
{
    Node* const node = slot;
    own(node->right);
    Node* const lifted = node->right;
    node->right = lifted->left;
    lifted->left = node;
    update(node);
    update(lifted);
    slot = lifted;
}

void EntryTree::rotateRight(Node*& slot)
{
    Node* const node = slot;
    own(node->left);
    Node* const lifted = node->left;
    node->left = lifted->right;
    lifted->right = node;
    update(node);
    update(lifted);
    slot = lifted;
}

void EntryTree::rebalance(Node*& slot)
{
    Node* const node = slot;
    update(node);
    const int32_t balance = height(node->left) - height(node->right);
    if (balance > 1) {
        if (height(node->left->left) < height(node->left->right)) {
            own(node->left);
            rotateLeft(node->left);
        }
        rotateRight(slot);
    } else if (balance < -1) {
        if (height(node->right->right) < height(node->right->left)) {
            own(node->right);
            rotateRight(node->right);
        }
        rotateLeft(slot);
    }
}

const std::shared_ptr<const Entry>* EntryTree::find(std::string_view key) const
{
    for (const Node* node = m_root; node != nullptr;) {
        const int order = key.compare(node->entry->key);
        if (order == 0)
            return &node->entry;
        node = order < 0 ? node->left : node->right;
    }
    return nullptr;
}

void EntryTree::put(std::shared_ptr<const Entry> entry)
{
    put(m_root, entry);
}

void EntryTree::put(Node*& slot, const std::shared_ptr<const Entry>& entry)
{
    if (slot == nullptr) {
        slot = new Node(entry);
        return;
    }
    own(slot);
    Node* const node = slot;
    const int order = entry->key.compare(node->entry->key);
    if (order == 0) {
        node->entry = entry;
        return;
    }
    put(order < 0 ? node->left : node->right, entry);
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
    const int order = key.compare(node->entry->key);
    if (order < 0) {
        erase(node->left, key);
    } else if (order > 0) {
        erase(node->right, key);
    } else if (node->left == nullptr || node->right == nullptr) {
        // Its one child (or none) takes its place, with the count the node held.
        slot = node->left != nullptr ? node->left : node->right;
        node->left = node->right = nullptr;
        drop(node);
        return;
    } else {
        node->entry = takeFirst(node->right);
    }
    rebalance(slot);
}

std::shared_ptr<const Entry> EntryTree::takeFirst(Node*& slot)
{
    own(slot);
    Node* const node = slot;
    if (node->left == nullptr) {
        std::shared_ptr<const Entry> first = node->entry;
        slot = node->right;
        node->right = nullptr;
        drop(node);
        return first;
    }
    std::shared_ptr<const Entry> first = takeFirst(node->left);
    rebalance(slot);
    return first;
}

} // namespace VornPlatform::DataStore
