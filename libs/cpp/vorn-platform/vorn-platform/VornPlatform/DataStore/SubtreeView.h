#pragma once

#include <VornPlatform/DataStore/EntryTree.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VornPlatform::DataStore {

class ICmd;

/// What a transaction's pending commands lay over the stored entries, in their order: the keys
/// they set that no later delete covers, with their last values, and the prefixes they delete.
/// Views the commands' texts.
class PendingWrites {
public:
    void setKey(std::string_view key, const std::string& value);
    /// Unsets the keys set before that the prefix covers, and hides the stored keys it covers.
    void deleteKey(std::string_view prefix);

    /// The pending value of the key: set by a command that no later delete covers.
    const std::map<std::string_view, const std::string*>& set() const { return m_set; }
    /// Whether a pending delete covers the stored key.
    bool hides(std::string_view key) const;

private:
    std::map<std::string_view, const std::string*> m_set;
    std::set<std::string_view> m_deleted;
};

/// What a subtree read through a transaction sees: the store's entries as they were when it was
/// taken, with the transaction's pending commands of that moment laid over them. Taking it holds
/// the store's thread for a count, whatever the subtree holds; walking it copies no value, on the
/// reader's own thread, and neither later commits nor the transaction's later commands change it.
class SubtreeView {
public:
    SubtreeView(EntryTree entries, std::string prefix, std::vector<std::shared_ptr<ICmd>> commands);

    /// Calls fn(std::string_view key, const std::string& value) for the prefix's key and the keys
    /// below it (keyCoveredBy), in key order.
    template <class F> void forEach(F&& fn) const;

private:
    EntryTree m_entries;
    std::string m_prefix;
    /// Held for the texts m_pending and m_covered view.
    std::vector<std::shared_ptr<ICmd>> m_commands;
    PendingWrites m_pending;
    /// The pending values of the keys the read covers, in key order.
    std::vector<std::pair<std::string_view, const std::string*>> m_covered;
};

template <class F> void SubtreeView::forEach(F&& fn) const
{
    // The stored keys and the pending ones, both in key order, merged; a pending value stands in
    // for the stored one of its key.
    auto pending = m_covered.begin();
    m_entries.forEachCoveredBy(m_prefix, [&](const Entry& stored) {
        const std::string_view key = stored.key();
        for (; pending != m_covered.end() && pending->first < key; ++pending)
            fn(pending->first, *pending->second);
        if (pending != m_covered.end() && pending->first == key) {
            fn(pending->first, *pending->second);
            ++pending;
        } else if (!m_pending.hides(key)) {
            fn(key, stored.value());
        }
        return true;
    });
    for (; pending != m_covered.end(); ++pending)
        fn(pending->first, *pending->second);
}

} // namespace VornPlatform::DataStore
