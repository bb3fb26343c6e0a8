#pragma once

#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/IStartable2.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/Service.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::DataStore {

class DataStore;
class SubtreeView;
class Transaction;

/// What open transactions may hold at once, so that callers who open them and walk away cannot fill
/// the host's memory: their number, and the bytes of their pending commands (keys, values and each
/// command's own upkeep). 0: no limit. A transaction's place is its beginner's, the bytes of each
/// write its writer's (an API client holds at most a quarter, the clients together half:
/// Vorn::Platform::Budget).
struct TransactionLimits {
    size_t maxOpenTransactions = 1000;
    int64_t maxOpenTransactionBytes = 64 * 1024 * 1024;
};

/// "DataStore" on the bus: transactions by id, reads, increments and the store's metrics. Ids
/// start at 1 and are never reused. A transaction stays open until its commit or rollback
/// succeeds, the service stops, or it has not been used for the idle limit (then it is rolled
/// back with a Warning, so a caller that vanished cannot keep it for ever; a limit of 0 is none). Idle transactions are
/// swept by a timer thread of the service, every quarter of the idle limit (10 ms to 1 min), and
/// on every begin. A transaction in the middle of a call, or named by a call still being read, is
/// never idle. Thread-safe; the calls
/// naming one transaction run one at a time: a call that arrives while another runs on the same
/// transaction is refused ("DataStore: transaction busy"), and once a commit or rollback has
/// succeeded the id is gone, so a repeated commit answers "DataStore: unknown transaction".
class DataStoreService : public Vorn::Platform::Service, public Vorn::Platform::IStartable2 {
public:
    static constexpr std::chrono::milliseconds defaultIdleLimit = std::chrono::hours(1);
    /// The most parts (texts between dots) a key may have: its subtree's tree nests one object per
    /// part, and travels back inside a reply's envelope, which the JSON reader must still take.
    static constexpr size_t maxKeyParts = Vorn::Platform::maxParamsDepth;
    /// The most bytes of a key the store keeps (set, incremented, or named by a pending delete).
    static constexpr size_t maxKeyBytes = 4096;

    using Limits = TransactionLimits;
    /// In the tree of a subtree, the member holding the value of a key that also has keys below
    /// it: {"a":{".":"1","x":"2"}} for a = 1 and a.x = 2. No path part can be ".", so the name
    /// never meets a key's own member.
    static constexpr const char* OwnValueMember = ".";

    DataStoreService(std::shared_ptr<DataStore> store, std::shared_ptr<Vorn::Log::ILog> log,
                     std::chrono::milliseconds idleLimit = defaultIdleLimit,
                     std::shared_ptr<Vorn::TimeSource> time = nullptr, Limits limits = {});
    ~DataStoreService() override;

    void startService() override {}
    /// Drops every open transaction with its pending commands.
    void stopService() override;
    Vorn::Platform::StartableServiceConfig getServiceConfig() override;

    size_t openTransactions() const;

    /// Every call counts from its arrival: while its params are still being read (a large batch
    /// may take longer than a short idle limit), no transaction that was not yet idle when it
    /// arrived is swept, since the call may name it.
    Vorn::Variant call(const std::string& operation, const std::string& params) override;

private:
    /// The call that ends its use of a transaction writes its end without the lock; the sweep reads
    /// `inUse` before `lastUse`, so a transaction it finds free has its last end written.
    struct Entry {
        Entry(std::shared_ptr<Transaction> t, std::chrono::steady_clock::time_point now,
              Vorn::Platform::Budget::Share taken)
            : transaction(std::move(t)), lastUse(now.time_since_epoch().count()), place(std::move(taken))
        {
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        std::shared_ptr<Transaction> transaction;
        /// The end of the last call (steady time since its epoch, in its own units).
        std::atomic<int64_t> lastUse;
        /// A call runs on the transaction: no other call and no idle sweep may touch it. Set under
        /// m_transactionsMutex.
        std::atomic<bool> inUse{false};
        /// What it holds of the budgets, whichever connection ends it: its beginner's place, and
        /// one share of the pending bytes for each caller that wrote into it (each write's bytes
        /// are its writer's). Grown only by the one call using it, given back when the last call
        /// is done with it.
        Vorn::Platform::Budget::Share place;
        std::vector<Vorn::Platform::Budget::Share> shares;
    };

    int64_t begin();
    /// Runs `work` on the transaction as its only call; `closes` removes the id once it succeeded.
    template <class F> auto withTransaction(int64_t id, F&& work, bool closes = false);
    std::shared_ptr<Entry> acquire(int64_t id);
    void release(int64_t id, Entry& entry, bool closes);
    /// Rolls back the transactions idle for longer than the limit.
    void expireIdle();
    /// A limit of 0 (a blank setting reads as 0) is none: transactions are never rolled back for
    /// idleness, as a 0 time-out elsewhere waits without limit.
    bool hasIdleLimit() const { return m_idleLimit.count() > 0; }
    /// The timer thread: sweeps until the service is destroyed.
    void sweepLoop();
    /// Counts `bytes` more against the calling caller's part of the budget, held by the entry, or
    /// refuses the operation beyond it.
    void charge(Entry& entry, int64_t bytes, const char* operation);
    /// The subtree the params name, read through their transaction.
    SubtreeView subtree(const Vorn::Platform::Params& params);
    std::string getKeySubtree(const Vorn::Platform::Params& params);
    std::string getKeySubtreeAsTree(const Vorn::Platform::Params& params);
    std::string getMetrics();

    std::shared_ptr<DataStore> m_store;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::chrono::milliseconds m_idleLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    Limits m_limits;
    /// What open transactions hold: their number, and apart, so that a refusal names what is
    /// short, the bytes of their pending commands.
    std::shared_ptr<Vorn::Platform::Budget> m_places;
    std::shared_ptr<Vorn::Platform::Budget> m_budget;
    mutable std::mutex m_transactionsMutex;
    std::map<int64_t, std::shared_ptr<Entry>> m_transactions;
    /// When each call under way arrived, in a slot of its own taken without a lock (a lock here
    /// would be taken twice more by every call of every thread); the calls beyond the slots go to
    /// m_moreArrivals, guarded by m_transactionsMutex.
    static constexpr size_t arrivalSlots = 64;
    static constexpr int64_t freeSlot = INT64_MIN;
    struct alignas(64) ArrivalSlot {
        std::atomic<int64_t> arrived{freeSlot}; // steady time since its epoch, in its own units
    };
    std::array<ArrivalSlot, arrivalSlots> m_arrivals;
    std::multiset<std::chrono::steady_clock::time_point> m_moreArrivals;
    int64_t m_nextId = 1;

    std::mutex m_sweepMutex;
    std::condition_variable m_sweepWake;
    bool m_sweepStop = false;
    std::thread m_sweeper;
};

} // namespace VornPlatform::DataStore
