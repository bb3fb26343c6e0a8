#pragma once

#include <Vorn/Platform/Caller.h>
#include <VornPlatform/DataStore/SubtreeView.h>

#include <memory>
#include <string>
#include <vector>

namespace VornPlatform::DataStore {

class DataStore;
class ICmd;

/// The pending commands of one unit of work. Nothing reaches the store before commit(); reads
/// through the transaction see the committed store with the pending commands laid over it, in the
/// order they were made. Not thread-safe: one thread at a time.
class Transaction {
public:
    explicit Transaction(std::shared_ptr<DataStore> store) : m_store(std::move(store)) {}

    /// A write of `writer`'s: once committed, the entry holds that caller's part of the store's bytes.
    /// The command keeps the key and the value: a caller done with them moves them in.
    void setKey(std::string key, std::string value, Vorn::Platform::Caller writer);
    /// Deletes the key and the keys below it (keyCoveredBy).
    void deleteKey(const std::string& key);
    bool key(const std::string& key, std::string& value);
    /// The key and the keys below it (keyCoveredBy) as the transaction sees them now, to be
    /// walked on the caller's thread.
    SubtreeView subtree(const std::string& prefix);
    /// Applies every command as one: all of them or, when one fails, none. The commands are kept
    /// after a failure, so the commit can be repeated or rolled back.
    void commit();
    void rollback();

    size_t pendingCount() const { return m_commands.size(); }

private:
    std::vector<std::shared_ptr<ICmd>> m_commands;
    std::shared_ptr<DataStore> m_store;
};

} // namespace VornPlatform::DataStore
