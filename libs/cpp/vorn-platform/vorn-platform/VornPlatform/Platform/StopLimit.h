#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Tasks {
class Queue;
}

namespace VornPlatform {

class BootStep;

/// The configured bound of one wait of the stop: the duration key `key` of section `section` of
/// the configuration in `locator`, or `defaultLimit` when there is none.
std::chrono::milliseconds configuredStopLimit(Vorn::ServiceLocator& locator, const char* section, const char* key,
                                              std::chrono::milliseconds defaultLimit);

/// One wait's bound as a step reads it: at boot, when the step starts, so that a value the reader
/// refuses stops the boot there (naming the key), and the stop waits as the boot read it. Read at
/// the time asked only while the step has not started (its budget counted before the boot).
/// Used on the platform's thread only.
class StopLimitSetting {
public:
    StopLimitSetting(const char* section, const char* key, std::chrono::milliseconds defaultLimit)
        : m_section(section), m_key(key), m_default(defaultLimit)
    {
    }
    /// Reads the limit now; throws what the reader throws for a value it refuses.
    void read(Vorn::ServiceLocator& locator);
    /// The limit read at boot, or, before that, the configuration's as it stands.
    std::chrono::milliseconds get(Vorn::ServiceLocator& locator) const;

private:
    const char* m_section;
    const char* m_key;
    std::chrono::milliseconds m_default;
    std::optional<std::chrono::milliseconds> m_read;
};

/// How long the thread pool's stop waits for work still running, unless [threads] "stopLimit" says otherwise.
inline constexpr std::chrono::milliseconds defaultThreadsStopLimit = std::chrono::seconds(5);
/// Room in the budget for the steps that do not wait (closing files, releasing objects).
inline constexpr std::chrono::milliseconds quickStepsStopRoom = std::chrono::seconds(5);

/// The stop's budget: the limits the steps state for their stops, the thread pool's, and room
/// for the quick steps. A stop that is still going after it has spent them is not asking for
/// more time in earnest. With the default settings it stays within the service unit's
/// TimeoutStopSec (90 s).
std::chrono::milliseconds stopBudget(const std::vector<std::unique_ptr<BootStep>>& steps,
                                     Vorn::ServiceLocator& locator);
/// The same with the thread pool's limit as read at boot.
std::chrono::milliseconds stopBudget(const std::vector<std::unique_ptr<BootStep>>& steps,
                                     std::chrono::milliseconds threadsLimit);

/// The shared thread pool the locator holds, or null (steps run on their own in tests).
std::shared_ptr<Vorn::Async::Threads::Manager> sharedPool(Vorn::ServiceLocator& locator);

/// Tells the shared pool that the stop gave up on the work `threads` run now: no later wait of
/// the stop waits for that work again.
void giveUpOn(Vorn::ServiceLocator& locator, const std::vector<std::thread::id>& threads);

/// True when something still runs in `queues` and all of it is work the stop gave up on (runs
/// waiting for their turn do not count: the stop has dropped them).
bool onlyGivenUpWorkLeft(Vorn::ServiceLocator& locator, const std::vector<std::shared_ptr<Vorn::Tasks::Queue>>& queues);

} // namespace VornPlatform
