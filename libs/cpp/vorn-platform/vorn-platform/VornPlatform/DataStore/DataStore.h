#pragma once

#include <Vorn/Platform/Caller.h>
#include <VornPlatform/DataStore/EntryTree.h>
#include <VornPlatform/DataStore/Metrics.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
namespace Vorn::Platform {
class Budget;
struct OperationRef;
} // namespace Vorn::Platform
namespace Vorn::Tasks {
class IManager;
} // namespace Vorn::Tasks

namespace VornPlatform::DataStore {

class ICmd;
class StoreThread;
class Transaction;

/// The platform's in-memory key/value store: text keys in byte-wise order, text values, changed
/// only through transactions, kept in memory only (empty at every boot). Every access of the
/// entries and the counters runs on the store's own thread (a long task of "platform/services"),
/// one at a time, so the store needs no lock; callers of any thread wait for their access. A commit
/// that changed keys raises "DataStore.change" on the committing thread once the store's thread
/// is free again, so handlers may use the store. Always owned by a std::shared_ptr.
///
/// A read holds the store's thread for a look-up, never for the size of what it reads: entries
/// are never changed once stored, and the tree holding them is copied in constant time
/// (EntryTree), so the thread hands a reader the entry it asked for, or the tree as it is for a
/// subtree, and the reader copies and writes out what it needs on its own thread.
///
/// What the store holds is bounded: each entry counts its key, its value and entryUpkeepBytes,
/// and belongs to the caller whose write stored it (Vorn::Platform::Caller, as the write was made);
/// a write that replaces or deletes an entry gives its bytes back to that caller. The entries of
/// all callers hold at most `maxStoredBytes`, shared out as a Vorn::Platform::Budget: an API
/// client holds a quarter, the API clients together half, the plug-ins and the host are bounded
/// by the whole only. A commit (or an increment) that would take a caller beyond its part is
/// refused as a whole before anything of it is applied.
class DataStore : public std::enable_shared_from_this<DataStore> {
public:
    static constexpr const char* queueName = "platform/services";
    static constexpr const char* taskName = "DataStore";
    /// What the store counts for an entry beside its key's and value's bytes: no less than it keeps,
    /// which is at most 175 bytes: its tree node with the key's bytes after it (48 bytes and the
    /// key, a block of up to 71 bytes more than the key), the value with its writer and count (64
    /// bytes, a block of 80), and the allocation of a value longer than the 15 bytes a text holds
    /// in place (up to 24 bytes more than the value), the allocator's blocks being 8 bytes larger
    /// than asked, in steps of 16. Kept at the figure the callers' parts were set out with.
    static constexpr int64_t entryUpkeepBytes = 208;
    static constexpr int64_t defaultMaxStoredBytes = 128 * 1024 * 1024;

    /// `maxStoredBytes` 0: no bound.
    DataStore(std::shared_ptr<Vorn::Log::ILog> log, Vorn::Tasks::IManager& tasks,
              std::shared_ptr<Vorn::Events::IManager> events, int64_t maxStoredBytes = defaultMaxStoredBytes);
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    /// Ends the store's own thread, a task of the engine that the engine's stop would wait for,
    /// though callers still hold the store (a commit whose watchers still run, say): their later
    /// accesses run on their own threads, one at a time. The platform's stop calls it.
    void stop();

    std::shared_ptr<Transaction> begin();
    std::optional<std::string> key(const std::string& key);
    /// The key's value with its writer, or null; counted as a read. The value is copied by whoever
    /// needs it, on its own thread.
    std::shared_ptr<const StoredValue> entry(const std::string& key);
    /// The entries as they are now, for a subtree read (counted as one): the reader walks them on
    /// its own thread, and later commits do not change them.
    EntryTree entries();
    /// Adds step to the key's number (an optional "-" and decimal digits, nothing else) as 64-bit
    /// numbers and stores the result as the calling thread's caller's. std::invalid_argument for a
    /// stored value that is no such number, std::out_of_range for a stored number or a sum beyond
    /// 64 bits (never wrapped round to the other end), and the refusal of a caller beyond its part
    /// of the stored bytes leave the store unchanged. Not transactional and raises no event.
    int64_t incKey(const std::string& key, int64_t step);
    Metrics metrics();
    /// What the entries of all callers hold, and of what each caller stored.
    const Vorn::Platform::Budget& storedBytes() const { return *m_budget; }

    // Used by Transaction.
    bool key(const std::string& key, std::string& value);
    /// All or nothing: the commands are laid out first, and only when none fails and what they
    /// store fits its writers' parts is the map changed; otherwise the exception (a command's, or
    /// the refusal naming the part without room) reaches the caller, nothing is changed and no
    /// event is raised.
    void commit(const std::vector<std::shared_ptr<ICmd>>& commands);
    /// Counts the rollback without waiting for it.
    void rollback();

    // The map primitives; run only on the store's own thread, by the commands during a commit:
    // they lay out what the commit will change, read back by the commands after them.
    /// Sets the key to the value as `writer`'s; the key and the value must outlive the commit.
    void setKey(const std::string& key, const std::string& value, Vorn::Platform::Caller writer,
                std::unordered_set<std::string>& affectedKeys);
    /// Deletes the key and the keys below it (keyCoveredBy).
    void deleteKey(const std::string& prefix, std::unordered_set<std::string>& affectedKeys);

private:
    /// What a commit leaves of a key it changes: a value (the command's own text) and its writer,
    /// or none (deleted); and the stored entry it replaces, if any.
    struct Change {
        const std::string* value;
        Vorn::Platform::Caller writer;
        const Entry* stored;
    };
    /// Keys viewed in the commands or in the entries, which stay as they are until the plan is
    /// applied.
    using Plan = std::map<std::string_view, Change>;

    template <class F> auto onStoreThread(F&& fn);

    /// On the store's thread: lays out the changes with `layOut` (through setKey and deleteKey),
    /// takes their bytes from their writers' parts (refused for `asking`, stamped with `where`) and
    /// applies them; nothing is changed when either fails.
    void change(const std::function<void()>& layOut, Vorn::Platform::Caller asking,
                const Vorn::Platform::OperationRef& where);
    /// Applies a plan whose bytes are taken, `sizeChange` their sum: all of it, or nothing when
    /// memory runs out.
    void apply(const Plan& plan, int64_t sizeChange);
    static int64_t entryBytes(std::string_view key, const std::string& value);

    EntryTree m_entries;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    Metrics m_metrics;
    /// What the entries hold, by writer.
    std::shared_ptr<Vorn::Platform::Budget> m_budget;
    /// The changes of the commit being laid out; null outside one.
    Plan* m_plan = nullptr;
    /// Last: destroyed first, so the loop has ended before the entries go.
    std::unique_ptr<StoreThread> m_active;
};

} // namespace VornPlatform::DataStore
