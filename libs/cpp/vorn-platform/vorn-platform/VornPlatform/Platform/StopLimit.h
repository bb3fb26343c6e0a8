#pragma once

#include <chrono>
#include <memory>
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
/// the configuration in `locator`, or `defaultLimit` when there is none. Read at the
/// stop, so each step sees the configuration as it stands then.
std::chrono::milliseconds configuredStopLimit(Vorn::ServiceLocator& locator, const char* section, const char* key,
                                              std::chrono::milliseconds defaultLimit);

/// How long the thread pool's stop waits for work still running, unless [threads] "stopLimit" says otherwise.
inline constexpr std::chrono::milliseconds defaultThreadsStopLimit = std::chrono::seconds(5);
/// Room in the budget for the steps that do not wait (closing files, releasing objects).
inline constexpr std::chrono::milliseconds quickStepsStopRoom = std::chrono::seconds(5);

/// The stop's budget: the limits the steps state for their stops, the thread pool's, and room
/// for the quick steps. A stop that is still going after it has spent them is not asking for
/// more time in earnest. With the default settings it stays within the service unit's
/// TimeoutStopSec (60 s).
std::chrono::milliseconds stopBudget(const std::vector<std::unique_ptr<BootStep>>& steps,
                                     Vorn::ServiceLocator& locator);

/// The shared thread pool the locator holds, or null (steps run on their own in tests).
std::shared_ptr<Vorn::Async::Threads::Manager> sharedPool(Vorn::ServiceLocator& locator);

/// Tells the shared pool that the stop gave up on the work `threads` run now: no later wait of
/// the stop waits for that work again.
void giveUpOn(Vorn::ServiceLocator& locator, const std::vector<std::thread::id>& threads);

/// True when something still runs in `queues` and all of it is work the stop gave up on (runs
/// waiting for their turn do not count: the stop has dropped them).
bool onlyGivenUpWorkLeft(Vorn::ServiceLocator& locator, const std::vector<std::shared_ptr<Vorn::Tasks::Queue>>& queues);

} // namespace VornPlatform
