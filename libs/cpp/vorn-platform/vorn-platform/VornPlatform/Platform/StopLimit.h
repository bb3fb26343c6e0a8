#pragma once

#include <chrono>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// The configured bound of one wait of the stop: the duration key `key` of section `section` of
/// the configuration in `locator`, or `defaultLimit` when there is none. Read at the
/// stop, so each step sees the configuration as it stands then.
std::chrono::milliseconds stopLimit(Vorn::ServiceLocator& locator, const char* section, const char* key,
                                    std::chrono::milliseconds defaultLimit);

/// How long the thread pool's stop waits for work still running, unless [threads] "stopLimit" says otherwise.
inline constexpr std::chrono::milliseconds defaultThreadsStopLimit = std::chrono::seconds(30);

/// The sum of the configured bounds of the stop's waits, with room for the quick steps: a stop
/// that is still going after it has spent every limit is not asking for more time in earnest.
std::chrono::milliseconds stopBudget(Vorn::ServiceLocator& locator);

} // namespace VornPlatform
