#include <Vorn/Cache/StringCache.h>

namespace Vorn::Cache {

StringCache::StringCache(int64_t maxSize, int64_t entryUpkeep) : m_maxSize(maxSize), m_entryUpkeep(entryUpkeep) {}

StringCache::~StringCache() = default;

void StringCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator entry)
{
    m_size -= static_cast<int64_t>(entry->first.size() + entry->second.value.size()) + m_entryUpkeep;
    m_recency.erase(entry->second.position);
    m_entries.erase(entry);
}

bool StringCache::setKey(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old value goes first, so it is never an eviction candidate for its own replacement.
    if (const auto present = m_entries.find(key); present != m_entries.end())
        eraseLocked(present);
    // An entry takes its key's bytes beside its value's, and its upkeep.
    const int64_t length = static_cast<int64_t>(key.size() + value.size()) + m_entryUpkeep;
    while (m_size + length > m_maxSize) {
        if (m_recency.empty())
            return false;
        eraseLocked(m_entries.find(*m_recency.front()));
    }
    const auto [entry, inserted] = m_entries.emplace(key, Entry{value, {}});
    entry->second.position = m_recency.insert(m_recency.end(), &entry->first);
    m_size += length;
    ++m_updates;
    return true;
}

bool StringCache::key(const std::string& key, std::string& value) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_entries.find(key);
    if (entry == m_entries.end()) {
        ++m_misses;
        return false;
    }
    value = entry->second.value;
    m_recency.splice(m_recency.end(), m_recency, entry->second.position);
    ++m_hits;
    return true;
}

bool StringCache::keySet(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(key) != 0;
}

void StringCache::deleteKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto entry = m_entries.find(key); entry != m_entries.end())
        eraseLocked(entry);
}

void StringCache::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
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
