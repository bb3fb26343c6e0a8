/*
 * Chainable setters: each writes one member and returns the same object, and each plan setter
 * builds a fresh ExecutionPlan, so only the last plan setter called counts.
 */
#include <Vorn/Tasks/TaskOptions.h>

namespace Vorn::Tasks {

TaskOptions& TaskOptions::setUniqueness(Uniqueness value)
{
    uniqueness = value;
    return *this;
}

TaskOptions& TaskOptions::setTag(int value)
{
    tag = value;
    return *this;
}

TaskOptions& TaskOptions::setLogSubsystem(int value)
{
    logSubsystem = value;
    return *this;
}

TaskOptions& TaskOptions::retryIndefinitely()
{
    retryCount = -1;
    return *this;
}

TaskOptions& TaskOptions::setDelay(std::chrono::milliseconds delay)
{
    // Only a first delay, with no time of day and no repeat, so an earlier setRunAt or
    // setRepeatAfter is dropped.
    executionPlan = ExecutionPlan{std::nullopt, delay, std::nullopt};
    return *this;
}

TaskOptions& TaskOptions::setRepeatAfter(std::chrono::milliseconds period,
                                         std::optional<std::chrono::milliseconds> firstDelay)
{
    executionPlan = ExecutionPlan{std::nullopt, firstDelay, period};
    return *this;
}

TaskOptions& TaskOptions::setRunAt(Vorn::Time timeOfDay, std::optional<std::chrono::milliseconds> firstDelay)
{
    executionPlan = ExecutionPlan{timeOfDay, firstDelay, std::nullopt};
    return *this;
}

} // namespace Vorn::Tasks
