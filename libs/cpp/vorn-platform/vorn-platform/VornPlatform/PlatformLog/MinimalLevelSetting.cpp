/*
 * Reads the minimal log level stored under the setting's key and applies it to a log. read() falls
 * back to the default level when the key is absent and refuses numbers outside the Level range,
 * and apply() changes the target's level only when read() returns one.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/StoredInt.h>
#include <VornPlatform/DataStore/Transaction.h>
#include <VornPlatform/PlatformLog/MinimalLevelSetting.h>

namespace VornPlatform::PlatformLog {

std::optional<Vorn::Log::Level> MinimalLevelSetting::read(DataStore::DataStore& store, Vorn::Log::ILog& log)
{
    std::string text;
    if (!store.begin()->key(key, text))
        return defaultLevel;
    const int32_t level = DataStore::parseStoredInt(text);
    // Severity comparisons are defined for the seven levels only.
    if (level < 0 || level > static_cast<int32_t>(Vorn::Log::Level::Critical)) {
        log.warning(Vorn::format("Minimal log level out of range; the level stays | key=%s | value=%d", key, level));
        // No level rather than the default, so apply() keeps the target's current level; a stored
        // 7, say, gives a warning and no change.
        return std::nullopt;
    }
    return static_cast<Vorn::Log::Level>(level);
}

void MinimalLevelSetting::apply(DataStore::DataStore& store, Vorn::Log::ILog& target)
{
    if (const auto level = read(store, target))
        target.setMinimalLevel(*level);
}

} // namespace VornPlatform::PlatformLog
