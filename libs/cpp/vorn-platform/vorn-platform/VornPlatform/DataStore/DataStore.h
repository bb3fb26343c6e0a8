#pragma once

#include <VornPlatform/DataStore/Metrics.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Vorn::Events {
class IManager;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
} // namespace Vorn::Tasks

namespace VornPlatform::DataStore {

class ICmd;
class StoreThread;
class Transaction;

/// The platform's in-memory key/value store: text keys in byte-wise order, text values, changed
/// only through transactions, kept in memory only (empty at every boot). Every access of the map
/// and the counters runs on the store's own thread (a long task of "platform/services"),
/// one at a time, so the store needs no lock; callers of any thread wait for their access. A commit
/// that changed keys raises "DataStore.change" on the committing thread once the store's thread
/// is free again, so handlers may use the store. Always owned by a std::shared_ptr.
class DataStore : public std::enable_shared_from_this<DataStore> {
public:
    static constexpr const char* queueName = "platform/services";
    static constexpr const char* taskName = "DataStore";

    DataStore(std::shared_ptr<Vorn::Log::ILog> log, Vorn::Tasks::IManager& tasks,
              std::shared_ptr<Vorn::Events::IManager> events);
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    /// Ends the store's own thread, a task of the engine that the engine's stop would wait for,
    /// though callers still hold the store (a commit whose watchers still run, say): their later
    /// accesses run on their own threads, one at a time. The platform's stop calls it.
    void stop();

    std::shared_ptr<Transaction> begin();
    std::optional<std::string> key(const std::string& key);
    /// Adds step to the key's number (stoi rules: leading blanks skipped, trailing text ignored)
    /// as 64-bit numbers and stores the result. std::invalid_argument "invalid stoi argument", or
    /// std::out_of_range for a stored number or a sum beyond 64 bits (never wrapped round to the
    /// other end), leave the store unchanged. Not transactional and raises no event.
    int64_t incKey(const std::string& key, int64_t step);
    Metrics metrics();

    // Used by Transaction.
    bool key(const std::string& key, std::string& value);
    void keySubtree(const std::string& prefix, std::unordered_map<std::string, std::string>& entries);
    /// All or nothing: when a command fails, the changes of those before it are undone, the
    /// exception reaches the caller and no event is raised.
    void commit(const std::vector<std::shared_ptr<ICmd>>& commands);
    /// Counts the rollback without waiting for it.
    void rollback();

    // The map primitives; run only on the store's own thread (by the commands during a commit).
    void setKey(const std::string& key, const std::string& value, std::unordered_set<std::string>& affectedKeys);
    /// Deletes the key and the keys below it (keyCoveredBy).
    void deleteKey(const std::string& prefix, std::unordered_set<std::string>& affectedKeys);

private:
    template <class F> auto onStoreThread(F&& fn);

    /// Restores a key as it was before the commit being applied.
    void remember(const std::string& key, std::optional<std::string> previous);

    std::map<std::string, std::string> m_map;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    Metrics m_metrics;
    /// The prior state of each key the commit in progress changed, in change order; null outside
    /// a commit.
    std::vector<std::pair<std::string, std::optional<std::string>>>* m_undo = nullptr;
    /// Last: destroyed first, so the loop has ended before the map goes.
    std::unique_ptr<StoreThread> m_active;
};

} // namespace VornPlatform::DataStore
