/*
 * Keeps object snapshots in a map from id to entry, plus a list of ids ordered from least to most
 * recently used. Each entry holds its own list position, so touching or removing an entry needs no
 * search. m_size sums the entry weights, and store evicts from the front of the list to stay
 * within m_maxSize. The model's change event removes updated or deleted ids and records the
 * generation of each invalidation, so add(object, since) can refuse snapshots read before it. get
 * copies the snapshot under the lock and builds the object after releasing it.
 */
#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Orm/Cache.h>
#include <Vorn/Orm/Changes/EventObjectsChanged.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>

namespace Vorn::Orm {

namespace {

/// Remembered invalidations per cache entry allowed before they are folded into the floor.
constexpr size_t InvalidatedPerEntry = 4;

} // namespace

Cache::Cache(const Model::Model* model, Vorn::Events::IManager& events, int maxSize)
    : m_maxSize(maxSize), m_model(model)
{
    // The handler captures this; the destructor resets the subscription before the members are
    // destroyed.
    m_subscription = events.on<Vorn::Events::Event>(
        Changes::EventObjectsChanged::name(model->name()),
        [this](const Vorn::Events::Event& event) {
            // Any other event type published under this name is treated as an error and is not
            // ignored.
            const auto* changed = dynamic_cast<const Changes::EventObjectsChanged*>(&event);
            if (changed == nullptr)
                throw GenericException(Vorn::format("Invalid event type | event=%s",
                                                    Changes::EventObjectsChanged::name(m_model->name()).c_str()));
            onModelChanged(*changed);
        },
        Vorn::Events::IManager::Back);
}

Cache::~Cache()
{
    m_subscription.reset();
}

void Cache::add(const Object& object)
{
    // UINT64_MAX marks an unconditional add, so the since checks below are skipped.
    add(object, UINT64_MAX);
}

void Cache::add(const Object& object, uint64_t since)
{
    if (object.state() == Object::New || object.state() == Object::Created)
        throw Exception("ORM: Object has no ID yet");
    // The snapshot is taken before locking, so toVariant does not run under the cache mutex.
    Vorn::Variant snapshot = object.toVariant();
    const int id = object.id();
    Vorn::MutexLock lock(m_mutex);
    if (since != UINT64_MAX) {
        // After the remembered set was cleared, the floor is the only record left. A reader older
        // than the floor may have missed an invalidation, so its snapshot is refused.
        if (since < m_floor)
            return;
        auto it = m_invalidated.find(id);
        // Example: an id invalidated at generation 6 and a reader that began at 5 means the
        // snapshot may be stale. An invalidation at 5 is not greater than 5, so that snapshot
        // passes.
        if (it != m_invalidated.end() && it->second > since)
            return;
    }
    store(id, std::move(snapshot), object.modelClass());
}

void Cache::store(int id, Vorn::Variant&& snapshot, const Model::ModelClass* modelClass)
{
    auto it = m_entries.find(id);
    if (it != m_entries.end()) {
        // Excess is how far the size would go over the maximum once this entry's weight becomes 1.
        // With size 10, max 10 and weight 1 it is 0, so nothing is evicted.
        const int64_t excess = m_size - m_maxSize - it->second.weight + 1;
        // Keep the entry itself out of the eviction.
        m_recency.splice(m_recency.end(), m_recency, it->second.position);
        if (excess > 0)
            evict(excess);
        // Eviction can reach the entry itself when the rest of the list weighs too little, so the
        // entry is looked up again.
        it = m_entries.find(id);
    }
    if (it != m_entries.end()) {
        // Every stored entry weighs 1, so the size moves by 1 minus the old weight.
        m_size += 1 - it->second.weight;
        it->second.weight = 1;
        it->second.snapshot = std::move(snapshot);
        it->second.modelClass = modelClass;
        m_recency.splice(m_recency.end(), m_recency, it->second.position);
        ++m_updates;
        return;
    }
    // Example: size 10 and max 10 give an excess of 1, so the least recently used entry goes
    // before the new one is added.
    const int64_t excess = m_size - m_maxSize + 1;
    if (excess > 0)
        evict(excess);
    if (m_size + 1 > m_maxSize)
        return; // no room at all (a size of 0 or less)
    m_recency.push_back(id);
    Entry entry;
    entry.snapshot = std::move(snapshot);
    entry.modelClass = modelClass;
    entry.position = std::prev(m_recency.end());
    m_entries.emplace(id, std::move(entry));
    m_size += 1;
    ++m_updates;
}

void Cache::evict(int64_t weight)
{
    // Evicts from the least recently used end until the requested weight is freed or the list is
    // empty. This relies on every listed id having a map entry.
    while (weight > 0 && !m_recency.empty()) {
        const int id = m_recency.front();
        auto it = m_entries.find(id);
        m_size -= it->second.weight;
        weight -= it->second.weight;
        m_recency.pop_front();
        m_entries.erase(it);
    }
}

void Cache::invalidateLocked(int id)
{
    ++m_generation;
    // The remembered set is bounded at four per allowed entry plus 64, with a maximum size below 1
    // counted as 1; for example, max 100 allows 464. Past that the set is cleared and the floor
    // becomes the new generation, so every earlier reader is refused.
    if (m_invalidated.size() >= InvalidatedPerEntry * static_cast<size_t>(std::max<int64_t>(m_maxSize, 1)) + 64) {
        m_invalidated.clear();
        m_floor = m_generation;
    }
    // The invalidation is recorded even when the id is not cached, so a reader that began earlier
    // cannot store it later.
    m_invalidated[id] = m_generation;
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    m_size -= it->second.weight;
    m_recency.erase(it->second.position);
    m_entries.erase(it);
}

std::shared_ptr<Object> Cache::get(int id, Session* session)
{
    Vorn::Variant snapshot;
    const Model::ModelClass* modelClass = nullptr;
    {
        Vorn::MutexLock lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end()) {
            ++m_misses;
            return nullptr;
        }
        ++m_hits;
        // A hit moves the id to the most recently used end.
        m_recency.splice(m_recency.end(), m_recency, it->second.position);
        snapshot = it->second.snapshot;
        modelClass = it->second.modelClass;
    }
    // The snapshot is a shared copy: the object is built outside the lock.
    std::shared_ptr<Object> object = modelClass->create();
    object->init(session, modelClass, id);
    object->load(snapshot);
    return object;
}

Vorn::Cache::Metrics Cache::metrics()
{
    Vorn::MutexLock lock(m_mutex);
    Vorn::Cache::Metrics metrics;
    metrics.size = m_size;
    metrics.maxSize = m_maxSize;
    metrics.hits = m_hits;
    metrics.misses = m_misses;
    metrics.updates = m_updates;
    return metrics;
}

CacheTx Cache::tx()
{
    // The guard locks the mutex in its constructor, so other callers of the cache wait until the
    // guard goes.
    return CacheTx(*this);
}

uint64_t Cache::generation()
{
    Vorn::MutexLock lock(m_mutex);
    return m_generation;
}

void Cache::onModelChanged(const Changes::EventObjectsChanged& event)
{
    Vorn::MutexLock lock(m_mutex);
    // Entries are keyed by id alone, so changes of every database class invalidate by id. Created
    // changes leave the cache alone.
    for (const auto& [dbClass, changes] : event.changes())
        for (const auto& change : changes)
            if (change.updated() || change.deleted())
                invalidateLocked(change.id());
}

// The mutex is locked here and released when this guard, or the guard it was moved into, is
// destroyed.
CacheTx::CacheTx(Cache& cache) : m_cache(&cache), m_lock(cache.m_mutex) {}

CacheTx::~CacheTx() = default;

} // namespace Vorn::Orm
