#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace VornPlatform::DataStore {

class DataStore;

/// One pending change of a transaction: applied to the map at commit, and laid over reads made
/// through the transaction before that.
class ICmd {
public:
    virtual ~ICmd() = default;
    /// Changes the map (on the store's own thread) and adds each key it changed.
    virtual void apply(DataStore& store, std::unordered_set<std::string>& affectedKeys) = 0;
    virtual void overlayKey(const std::string& key, std::string& value, bool& found) = 0;
    virtual void overlaySubtree(const std::string& prefix, std::unordered_map<std::string, std::string>& entries) = 0;
};

} // namespace VornPlatform::DataStore
