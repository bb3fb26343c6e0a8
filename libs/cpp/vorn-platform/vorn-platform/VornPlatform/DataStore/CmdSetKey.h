#pragma once

#include <VornPlatform/DataStore/ICmd.h>

namespace VornPlatform::DataStore {

/// Sets one key to a value.
class CmdSetKey : public ICmd {
public:
    CmdSetKey(std::string key, std::string value) : m_key(std::move(key)), m_value(std::move(value)) {}

    void apply(DataStore& store, std::unordered_set<std::string>& affectedKeys) override;
    void overlayKey(const std::string& key, std::string& value, bool& found) override;
    /// Shows the pending value, also over a value the store (or an earlier command) holds: a
    /// transaction reads its own writes.
    void overlaySubtree(const std::string& prefix, std::unordered_map<std::string, std::string>& entries) override;

private:
    std::string m_key;
    std::string m_value;
};

} // namespace VornPlatform::DataStore
