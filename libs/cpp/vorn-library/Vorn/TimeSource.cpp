/*
 * Serves the system's clocks through TimeSource and builds the shared helpers on the three virtual
 * calls alone. utcNow reads systemTime. pollTimeout, both waitUntil forms and sleepFor ask
 * blockingTime again after every wait, so a source moved by hand decides how long they block.
 */
#include <Vorn/DateTime.h>
#include <Vorn/TimeSource.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace Vorn {

namespace {

class RealTimeSource : public TimeSource {
public:
    SteadyPoint steadyTime() const override { return std::chrono::steady_clock::now(); }
    SystemPoint systemTime() const override { return std::chrono::system_clock::now(); }
    std::chrono::nanoseconds blockingTime(SteadyPoint end) const override
    {
        // Bounded so that a wait for the end of time does not overflow the waiting call.
        const auto left = std::chrono::nanoseconds(end - steadyTime());
        // A wait three hours off yields one hour here, and the callers loop until the rest has
        // passed; an end already past yields zero.
        return std::clamp(left, std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(1)));
    }
};

} // namespace

DateTime TimeSource::utcNow() const
{
    return DateTime(systemTime(), true);
}

int TimeSource::pollTimeout(SteadyPoint end) const
{
    // Rounded up so that a wait with time left is never 0 ms: 1.2 ms remaining becomes 2.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(blockingTime(end)).count();
    return static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
}

bool TimeSource::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, SteadyPoint end,
                           const std::function<bool()>& done) const
{
    while (!done()) {
        const auto left = blockingTime(end);
        if (left.count() <= 0) {
            return false;
        }
        // Wakes on a notification, a spurious wake-up or the bound; the loop then asks done and
        // the clock again.
        changed.wait_for(lock, left);
    }
    return true;
}

bool TimeSource::waitUntil(SteadyPoint end, const std::function<bool()>& done, std::chrono::nanoseconds lookAgain) const
{
    while (!done()) {
        const auto left = blockingTime(end);
        if (left.count() <= 0) {
            return done();
        }
        std::this_thread::sleep_for(std::min(left, lookAgain));
    }
    return true;
}

void TimeSource::sleepFor(std::chrono::nanoseconds period) const
{
    const SteadyPoint end = steadyTime() + period;
    for (auto left = blockingTime(end); left.count() > 0; left = blockingTime(end)) {
        std::this_thread::sleep_for(left);
    }
}

const std::shared_ptr<TimeSource>& TimeSource::real()
{
    static const std::shared_ptr<TimeSource> clocks = std::make_shared<RealTimeSource>();
    return clocks;
}

} // namespace Vorn
