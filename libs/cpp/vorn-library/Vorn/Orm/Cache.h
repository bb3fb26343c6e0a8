#pragma once

#include <Vorn/Cache/Metrics.h>
#include <Vorn/Events/Connection.h>
#include <Vorn/Export.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Vorn::Events {
class IManager;
}

namespace Vorn::Orm {

class CacheTx;
class Object;
class Session;
namespace Changes {
class EventObjectsChanged;
}
namespace Model {
class Model;
class ModelClass;
} // namespace Model

/// Snapshots of recently used objects of cachable classes, shared by the sessions of one
/// session factory, with least-recently-used eviction. Every read builds a new object: sessions
/// never share live objects. Entries go when the model's change event reports an update or a
/// deletion, or when a session commits a change; a snapshot read before such an invalidation
/// (by a transaction that began earlier) is not stored again. A copy served from the cache can be
/// older than the last commit: a read-modify-write takes Session::lock(id) first, and the
/// session then reads that object from the database.
class VORN_API Cache {
public:
    struct Entry {
        int64_t weight = 1;
        Vorn::Variant snapshot;
        const Model::ModelClass* modelClass = nullptr;
        std::list<int>::iterator position;
    };
    using Entries = std::unordered_map<int, Entry>;

    Cache(const Model::Model* model, Vorn::Events::IManager& events, int maxSize);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    /// Stores or refreshes the object's snapshot.
    void add(const Object& object);
    /// As add, unless the id was invalidated after `since` (a generation() read earlier).
    void add(const Object& object, uint64_t since);
    /// A new object of the entry's class, attached to the session and committed; null when absent.
    std::shared_ptr<Object> get(int id, Session* session);
    Vorn::Cache::Metrics metrics();
    /// Locks the cache until the returned guard goes.
    CacheTx tx();
    /// A counter that grows with every invalidation: read it when a transaction begins.
    uint64_t generation();

private:
    friend class CacheTx;

    void onModelChanged(const Changes::EventObjectsChanged& event);
    void store(int id, Vorn::Variant&& snapshot, const Model::ModelClass* modelClass) VORN_REQUIRES(m_mutex);
    void evict(int64_t weight) VORN_REQUIRES(m_mutex);
    /// Removes the entry and remembers the invalidation.
    void invalidateLocked(int id) VORN_REQUIRES(m_mutex);

    Vorn::Mutex m_mutex;
    Entries m_entries VORN_GUARDED_BY(m_mutex);
    std::list<int> m_recency VORN_GUARDED_BY(m_mutex); // least recently used first
    int64_t m_size VORN_GUARDED_BY(m_mutex) = 0;
    const int64_t m_maxSize;
    int64_t m_hits VORN_GUARDED_BY(m_mutex) = 0;
    int64_t m_misses VORN_GUARDED_BY(m_mutex) = 0;
    int64_t m_updates VORN_GUARDED_BY(m_mutex) = 0;
    /// Ids invalidated, with the generation of their invalidation. Bounded: when it is cleared,
    /// m_floor rises so that every older reader is refused instead.
    std::unordered_map<int, uint64_t> m_invalidated VORN_GUARDED_BY(m_mutex);
    uint64_t m_generation VORN_GUARDED_BY(m_mutex) = 0;
    uint64_t m_floor VORN_GUARDED_BY(m_mutex) = 0;
    const Model::Model* m_model;
    Vorn::Events::Connection m_subscription;
};

/// The cache's lock with access to its entries; unlocks when it goes.
class VORN_API CacheTx {
public:
    explicit CacheTx(Cache& cache);
    CacheTx(CacheTx&&) noexcept = default;
    ~CacheTx();

    // The transaction holds the cache's mutex from its construction to its end, which the
    // analysis cannot follow through a movable guard.
    Cache::Entries& entries() VORN_NO_THREAD_SAFETY_ANALYSIS { return m_cache->m_entries; }
    Cache& cache() { return *m_cache; }
    /// Removes the id's entry and refuses older snapshots of it from now on.
    void invalidate(int id) VORN_NO_THREAD_SAFETY_ANALYSIS { m_cache->invalidateLocked(id); }

private:
    Cache* m_cache;
    std::unique_lock<std::mutex> m_lock;
};

} // namespace Vorn::Orm
