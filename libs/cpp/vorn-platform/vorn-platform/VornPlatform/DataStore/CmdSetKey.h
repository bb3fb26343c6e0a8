#pragma once

#include <Vorn/Platform/Caller.h>
#include <VornPlatform/DataStore/ICmd.h>

namespace VornPlatform::DataStore {

/// Sets one key to a value, as the write of `writer`, the caller that made the command (whose part
/// of the store's bytes the entry then holds).
class CmdSetKey : public ICmd {
public:
    CmdSetKey(std::string key, std::string value, Vorn::Platform::Caller writer)
        : m_key(std::move(key)), m_value(std::move(value)), m_writer(writer)
    {
    }

    void apply(DataStore& store, std::unordered_set<std::string>& affectedKeys) override;
    void overlayKey(const std::string& key, std::string& value, bool& found) override;
    /// Shows the pending value, also over a value the store (or an earlier command) holds: a
    /// transaction reads its own writes.
    void overlaySubtree(PendingWrites& pending) const override;

private:
    std::string m_key;
    std::string m_value;
    Vorn::Platform::Caller m_writer;
};

} // namespace VornPlatform::DataStore
