/*
 * Collects what a transaction's pending commands lay over the stored entries for one subtree read.
 * Each command records its sets and deletes into PendingWrites in turn, and the view keeps the
 * covered pending values for forEach to merge.
 */
#include <VornPlatform/DataStore/ICmd.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/SubtreeView.h>

namespace VornPlatform::DataStore {

void PendingWrites::setKey(std::string_view key, const std::string& value)
{
    m_set.insert_or_assign(key, &value);
}

void PendingWrites::deleteKey(std::string_view prefix)
{
    const std::string below = keysBelow(std::string(prefix));
    // For "app.a" below is "app.a.", so app.a is erased here and app.a.x by the loop, while app.ab
    // stays. For "" or "app." the loop alone does the work.
    if (below != prefix)
        m_set.erase(prefix);
    for (auto it = m_set.lower_bound(below); it != m_set.end() && it->first.starts_with(below);)
        it = m_set.erase(it);
    m_deleted.insert(prefix);
}

bool PendingWrites::hides(std::string_view key) const
{
    if (m_deleted.empty())
        return false;
    // The prefixes that can cover a key: none (""), the key itself, and the key cut before or
    // after each of its separators.
    if (m_deleted.contains(std::string_view()) || m_deleted.contains(key))
        return true;
    // For "a.b.c" this tries "a", "a.", "a.b" and "a.b.".
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1))
        if (m_deleted.contains(key.substr(0, dot)) || m_deleted.contains(key.substr(0, dot + 1)))
            return true;
    return false;
}

SubtreeView::SubtreeView(EntryTree entries, std::string prefix, std::vector<std::shared_ptr<ICmd>> commands)
    : m_entries(std::move(entries)), m_prefix(std::move(prefix)), m_commands(std::move(commands))
{
    for (const auto& command : m_commands)
        command->overlaySubtree(m_pending);
    for (const auto& [key, value] : m_pending.set())
        if (keyCoveredBy(key, m_prefix))
            m_covered.emplace_back(key, value);
}

} // namespace VornPlatform::DataStore
