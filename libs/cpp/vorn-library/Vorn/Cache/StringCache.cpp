/*
 * A least-recently-used cache limited by a byte budget: a hash map from each key to its shared
 * value and its list position, and a list of key pointers ordered least recently used first. Every
 * change keeps m_size equal to the sum of key bytes, value bytes and upkeep over all entries.
 * Values removed under the mutex are released only after it is unlocked.
 */
#include <Vorn/Cache/StringCache.h>

namespace Vorn::Cache {

StringCache::StringCache(int64_t maxSize, int64_t entryUpkeep) : m_maxSize(maxSize), m_entryUpkeep(entryUpkeep) {}

StringCache::~StringCache() = default;

void StringCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator entry,
                              std::vector<std::shared_ptr<const std::string>>& dropped)
{
    // Subtracts exactly what setKey added for this entry; the value's size is read before the
    // value is moved into dropped.
    m_size -= static_cast<int64_t>(entry->first.size() + entry->second.value->size()) + m_entryUpkeep;
    m_recency.erase(entry->second.position);
    dropped.push_back(std::move(entry->second.value));
    m_entries.erase(entry);
}

bool StringCache::setKey(const std::string& key, const std::string& value)
{
    // Copied before the mutex, and the values it replaces or evicts released after it.
    auto stored = std::make_shared<const std::string>(value);
    std::vector<std::shared_ptr<const std::string>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old value goes first, so it is never an eviction candidate for its own replacement.
    if (const auto present = m_entries.find(key); present != m_entries.end())
        eraseLocked(present, dropped);
    // An entry takes its key's bytes beside its value's, and its upkeep.
    const int64_t length = static_cast<int64_t>(key.size() + value.size()) + m_entryUpkeep;
    while (m_size + length > m_maxSize) {
        // With nothing left to evict, the entry alone exceeds the budget: with maxSize 100 and
        // upkeep 10, a 5-byte key and a 90-byte value need 105, so every entry is evicted and
        // false is returned.
        if (m_recency.empty())
            return false;
        eraseLocked(m_entries.find(*m_recency.front()), dropped);
    }
    const auto [entry, inserted] = m_entries.emplace(key, Entry{std::move(stored), {}});
    // The list stores the map key's address, which stays valid across rehashing because
    // unordered_map does not move its nodes.
    entry->second.position = m_recency.insert(m_recency.end(), &entry->first);
    m_size += length;
    ++m_updates;
    return true;
}

bool StringCache::key(const std::string& key, std::string& value) const
{
    const std::shared_ptr<const std::string> found = find(key);
    if (!found)
        return false;
    value = *found;
    return true;
}

std::shared_ptr<const std::string> StringCache::find(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_entries.find(key);
    if (entry == m_entries.end()) {
        ++m_misses;
        return nullptr;
    }
    // splice moves the node to the back without invalidating the iterator kept in Entry, which is
    // why a const lookup can reorder the mutable list.
    m_recency.splice(m_recency.end(), m_recency, entry->second.position);
    ++m_hits;
    return entry->second.value;
}

bool StringCache::keySet(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(key) != 0;
}

void StringCache::deleteKey(const std::string& key)
{
    std::vector<std::shared_ptr<const std::string>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto entry = m_entries.find(key); entry != m_entries.end())
        eraseLocked(entry, dropped);
}

void StringCache::clear()
{
    // Declared before the lock, so the swapped-out entries are destroyed after the mutex is
    // released; the hit, miss and update counters are left as they are.
    std::unordered_map<std::string, Entry> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_entries);
    m_recency.clear();
    m_size = 0;
}

int64_t StringCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}

Metrics StringCache::metrics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Metrics{m_size, m_maxSize, m_hits, m_misses, m_updates};
}

} // namespace Vorn::Cache
