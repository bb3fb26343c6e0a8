/*
 * Carries out a transaction's set and delete commands: at commit each one lays its change into the
 * store's plan through setKey or deleteKey, and before commit it overlays a single-key or subtree
 * read so the transaction sees its own pending writes.
 */
#include <VornPlatform/DataStore/CmdDeleteKey.h>
#include <VornPlatform/DataStore/CmdSetKey.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/SubtreeView.h>

namespace VornPlatform::DataStore {

void CmdSetKey::apply(DataStore& store, std::unordered_set<std::string>& affectedKeys)
{
    // Passes its own members, which live as long as the command does through the commit, as setKey
    // requires.
    store.setKey(m_key, m_value, m_writer, affectedKeys);
}

void CmdSetKey::overlayKey(const std::string& key, std::string& value, bool& found)
{
    if (key == m_key) {
        value = m_value;
        found = true;
    }
}

void CmdSetKey::overlaySubtree(PendingWrites& pending) const
{
    pending.setKey(m_key, m_value);
}

void CmdDeleteKey::apply(DataStore& store, std::unordered_set<std::string>& affectedKeys)
{
    store.deleteKey(m_prefix, affectedKeys);
}

void CmdDeleteKey::overlayKey(const std::string& key, std::string&, bool& found)
{
    // The value is left as it was, so readers must go by found alone.
    if (keyCoveredBy(key, m_prefix))
        found = false;
}

void CmdDeleteKey::overlaySubtree(PendingWrites& pending) const
{
    pending.deleteKey(m_prefix);
}

} // namespace VornPlatform::DataStore
