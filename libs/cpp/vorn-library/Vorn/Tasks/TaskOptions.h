#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <Vorn/Export.h>
#include <Vorn/Json/Field.h>
#include <Vorn/Time.h>

namespace Vorn {
class Variant;
}

namespace Vorn::Tasks {

/// How a task's non-empty reference stays unique within its queue when the task is added.
enum Uniqueness : int32_t {
    UniqueWaiting = 1,
    UniqueWaitingOrRunning = 2,
};

/// When a task's runs are due. Empty: one run, due at once.
struct ExecutionPlan {
    std::optional<Vorn::Time> runAt;                      // local time of day, every day
    std::optional<std::chrono::milliseconds> delay;       // first run after being added
    std::optional<std::chrono::milliseconds> repeatAfter; // pause between a run's end and the next

    /// Every member with its key, in the order TaskOptions::toJson writes them (see Json::Field).
    static constexpr auto fields()
    {
        return std::tuple{Json::field("delay", &ExecutionPlan::delay),
                          Json::field("repeatAfter", &ExecutionPlan::repeatAfter),
                          Json::field("runAt", &ExecutionPlan::runAt)};
    }
};

/// A time of day as the Time type reads one (hours, then minutes and seconds if given, separated by
/// any of ": .,-", blanks around it cut: "7:30", "07.30", "7"), as an execution plan's runAt is
/// written. Empty for a text that names no time (25:00, 12::30, an empty one), rather than midnight,
/// and for one with anything but digits between the separators ("12abc", "0x1f", "1e3"), which the
/// Time type would read up to its first such character.
VORN_API std::optional<Vorn::Time> parseTimeOfDay(const std::string& text);

/// Options of a task; their JSON form travels between plug-ins and the host.
class VORN_API TaskOptions {
public:
    TaskOptions() = default;

    TaskOptions& setUniqueness(Uniqueness value);
    TaskOptions& setTag(int value);
    TaskOptions& setLogSubsystem(int value);
    TaskOptions& retryIndefinitely();
    // Each plan setter replaces the whole plan.
    TaskOptions& setDelay(std::chrono::milliseconds delay);
    TaskOptions& setRepeatAfter(std::chrono::milliseconds period, std::optional<std::chrono::milliseconds> firstDelay);
    TaskOptions& setRunAt(Vorn::Time timeOfDay, std::optional<std::chrono::milliseconds> firstDelay);

    /// Reads the members present in a map; missing or null members keep their defaults.
    static TaskOptions fromDto(const Vorn::Variant& dto);
    std::string toJson() const;
    /// Only the members that differ from the defaults: fromDto reads it back as these options,
    /// and it is shorter to send and to read than the whole form.
    std::string toCompactJson() const;

    int32_t retryCount = 0; // -1 retries without end
    std::chrono::milliseconds retryMinBackoff{5000};
    std::chrono::milliseconds retryMaxBackoff{30000};
    std::string reference;
    Uniqueness uniqueness = UniqueWaiting;
    int32_t tag = 0;
    int32_t logSubsystem = 0;
    std::string logContext;
    ExecutionPlan executionPlan;

    /// Every member with its key, in the order toJson writes them: toJson, toCompactJson and
    /// fromDto, the task proxy's add parameters and the task service's reading of them each
    /// handle every one (see Json::Field).
    static constexpr auto fields()
    {
        return std::tuple{Json::field("retryCount", &TaskOptions::retryCount),
                          Json::field("retryMinBackoff", &TaskOptions::retryMinBackoff),
                          Json::field("retryMaxBackoff", &TaskOptions::retryMaxBackoff),
                          Json::field("reference", &TaskOptions::reference),
                          Json::field("logContext", &TaskOptions::logContext),
                          Json::field("logSubsystem", &TaskOptions::logSubsystem),
                          Json::field("uniqueness", &TaskOptions::uniqueness),
                          Json::field("tag", &TaskOptions::tag),
                          Json::field("executionPlan", &TaskOptions::executionPlan)};
    }
};

} // namespace Vorn::Tasks
