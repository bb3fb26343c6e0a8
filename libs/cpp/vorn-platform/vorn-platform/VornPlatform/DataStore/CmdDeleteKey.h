#pragma once

#include <VornPlatform/DataStore/ICmd.h>

namespace VornPlatform::DataStore {

/// Deletes a key and every key below it ("a" covers a and a.b, not ab; see keyCoveredBy).
class CmdDeleteKey : public ICmd {
public:
    explicit CmdDeleteKey(std::string prefix) : m_prefix(std::move(prefix)) {}

    void apply(DataStore& store, std::unordered_set<std::string>& affectedKeys) override;
    void overlayKey(const std::string& key, std::string& value, bool& found) override;
    void overlaySubtree(PendingWrites& pending) const override;

private:
    std::string m_prefix;
};

} // namespace VornPlatform::DataStore
