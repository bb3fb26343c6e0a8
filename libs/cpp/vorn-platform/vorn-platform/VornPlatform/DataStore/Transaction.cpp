/*
 * Queues a transaction's commands as shared objects, answers reads by laying them over the store's
 * committed state, and hands them to the store at commit.
 */
#include <VornPlatform/DataStore/CmdDeleteKey.h>
#include <VornPlatform/DataStore/CmdSetKey.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <utility>

namespace VornPlatform::DataStore {

void Transaction::setKey(std::string key, std::string value, Vorn::Platform::Caller writer)
{
    m_commands.push_back(std::make_shared<CmdSetKey>(std::move(key), std::move(value), writer));
}

void Transaction::deleteKey(const std::string& key)
{
    m_commands.push_back(std::make_shared<CmdDeleteKey>(key));
}

bool Transaction::key(const std::string& key, std::string& value)
{
    bool found = m_store->key(key, value);
    // In order, so a later delete hides an earlier set and a later set replaces it.
    for (const auto& command : m_commands)
        command->overlayKey(key, value, found);
    return found;
}

SubtreeView Transaction::subtree(const std::string& prefix)
{
    return SubtreeView(m_store->entries(), prefix, m_commands);
}

void Transaction::commit()
{
    m_store->commit(m_commands);
    // Reached only if the store's commit returns, so a failed commit keeps the commands.
    m_commands.clear();
}

void Transaction::rollback()
{
    m_store->rollback();
    m_commands.clear();
}

} // namespace VornPlatform::DataStore
