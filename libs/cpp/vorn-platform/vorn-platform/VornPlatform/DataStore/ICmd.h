#pragma once

#include <string>
#include <unordered_set>

namespace VornPlatform::DataStore {

class DataStore;
class PendingWrites;

/// One pending change of a transaction: applied to the map at commit, and laid over reads made
/// through the transaction before that.
class ICmd {
public:
    virtual ~ICmd() = default;
    /// Changes the map (on the store's own thread) and adds each key it changed.
    virtual void apply(DataStore& store, std::unordered_set<std::string>& affectedKeys) = 0;
    virtual void overlayKey(const std::string& key, std::string& value, bool& found) = 0;
    /// Lays the command over what the commands before it left for a subtree read.
    virtual void overlaySubtree(PendingWrites& pending) const = 0;
};

} // namespace VornPlatform::DataStore
