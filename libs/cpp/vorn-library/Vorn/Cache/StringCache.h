#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Cache/ICache.h>
#include <Vorn/Cache/Metrics.h>

namespace Vorn::Cache {

/// Text values under text keys within a budget of bytes, each entry counting its key and its value;
/// the least recently used entries make room for new ones. Thread-safe: every operation runs under one
/// mutex, and holds it only for the look-up: a value is kept as a shared text of its own, so a read
/// takes a pointer under the mutex and copies the bytes after it, and a store copies them before.
class VORN_API StringCache : public ICache {
public:
    /// The budget in bytes; 64 bits, so budgets of 2 GiB and more work. Each entry counts its key,
    /// its value and `entryUpkeep` bytes more: where many small entries are stored, what the cache
    /// keeps beside their texts (its map's and list's nodes) would otherwise go uncounted.
    explicit StringCache(int64_t maxSize, int64_t entryUpkeep = 0);
    ~StringCache() override;

    /// Stores the value as the most recently used, evicting the least recently used other entries
    /// as needed. When even that leaves too little room, returns false and the key is absent
    /// afterwards (its old value too); the entries evicted on the way stay evicted.
    bool setKey(const std::string& key, const std::string& value) override;
    /// A hit makes the entry the most recently used.
    bool key(const std::string& key, std::string& value) const override;
    /// The value stored under the key, shared (not copied), or none; a hit as for key().
    std::shared_ptr<const std::string> find(const std::string& key) const;
    bool keySet(const std::string& key) const override;
    void deleteKey(const std::string& key) override;
    /// Removes every entry; the counters keep their values.
    void clear() override;

    int64_t size() const;
    Metrics metrics() const;

private:
    using Recency = std::list<const std::string*>; // keys of m_entries, least recently used first
    struct Entry {
        std::shared_ptr<const std::string> value;
        Recency::iterator position;
    };

    /// Takes the entry out; its value goes to `dropped`, to be released once the mutex is.
    void eraseLocked(std::unordered_map<std::string, Entry>::iterator entry,
                     std::vector<std::shared_ptr<const std::string>>& dropped);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    mutable Recency m_recency;
    int64_t m_size = 0;
    const int64_t m_maxSize;
    const int64_t m_entryUpkeep;
    mutable int64_t m_hits = 0;
    mutable int64_t m_misses = 0;
    int64_t m_updates = 0;
};

} // namespace Vorn::Cache
