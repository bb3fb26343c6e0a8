#pragma once

#include <cstdint>

namespace VornPlatform::DataStore {

/// The store's counters, copied out whole.
struct Metrics {
    /// What the entries hold: each its key's and its value's bytes and DataStore::entryUpkeepBytes,
    /// as they count against the bound of the stored bytes.
    uint64_t size = 0;
    int64_t commit = 0;
    int64_t rollback = 0;
    /// Single-key reads.
    int64_t get = 0;
    int64_t getSubtree = 0;
    /// Set commands applied, also those that changed nothing.
    int64_t set = 0;
    /// Delete commands applied, one per command however many keys it removed.
    int64_t delete_ = 0;
};

} // namespace VornPlatform::DataStore
