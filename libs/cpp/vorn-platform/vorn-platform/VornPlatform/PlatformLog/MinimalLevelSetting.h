#pragma once

#include <Vorn/Log/Level.h>

#include <memory>
#include <optional>

namespace Vorn::Log {
class ILog;
}
namespace VornPlatform::DataStore {
class DataStore;
}

namespace VornPlatform::PlatformLog {

/// The setting "services.PlatformLog.minimalLevel": a Vorn::Log::Level number (0 to 6) kept as
/// text in the data store; 3 (Notice) when absent.
struct MinimalLevelSetting {
    static constexpr const char* key = "services.PlatformLog.minimalLevel";
    static constexpr Vorn::Log::Level defaultLevel = Vorn::Log::Level::Notice;

    /// The stored level, or the default when the key is absent. Text without a number throws
    /// std::invalid_argument; a number outside 0..6 is refused with a Warning on `log` and
    /// gives none.
    static std::optional<Vorn::Log::Level> read(DataStore::DataStore& store, Vorn::Log::ILog& log);
    /// Reads the setting and, when it is valid, sets it as the minimal level of `target`.
    static void apply(DataStore::DataStore& store, Vorn::Log::ILog& target);
};

} // namespace VornPlatform::PlatformLog
