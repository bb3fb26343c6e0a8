// The JSON forms of the task model and the engine's views.
#include <Vorn/Exception.h>
#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskOptions.h>
#include <Vorn/Tasks/TaskRun.h>
#include <Vorn/Time.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <cctype>
#include <string_view>
#include <tuple>

namespace Vorn::Tasks {

namespace {

/// A time of day, or ArgumentException for a text that names none (see parseTimeOfDay).
Vorn::Time readTimeOfDay(const std::string& text)
{
    const std::optional<Vorn::Time> time = parseTimeOfDay(text);
    if (!time)
        throw Vorn::ArgumentException(
            "Invalid runAt time of day, expected hours 0-23, minutes and seconds 0-59 such as 07:30 | runAt=" + text);
    return *time;
}

int64_t msSinceEpoch(std::chrono::system_clock::time_point point)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
}

std::string optionalMs(const std::optional<std::chrono::milliseconds>& value)
{
    return value ? std::to_string(value->count()) : "null";
}

// A whole number of milliseconds: bool, byte, short, int32 or int64 (all 64 bits).
std::chrono::milliseconds readMilliseconds(const Vorn::Variant& value)
{
    switch (value.type()) {
    case Vorn::Variant::Type::Bool:
    case Vorn::Variant::Type::Byte:
    case Vorn::Variant::Type::Short:
    case Vorn::Variant::Type::Int32:
    case Vorn::Variant::Type::Int64:
        return std::chrono::milliseconds(static_cast<int64_t>(value));
    default:
        throw Vorn::VariantInvalidOperationException("Vorn::Variant::operator __int64", value);
    }
}

} // namespace

std::optional<Vorn::Time> parseTimeOfDay(const std::string& text)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const std::string_view view = text;
    const std::size_t first = view.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::string_view inner = view.substr(first, view.find_last_not_of(blanks) - first + 1);
    if (inner.find_first_not_of("0123456789:.,- ") != std::string_view::npos)
        return std::nullopt;
    Vorn::Time time;
    bool read = false;
    try {
        read = time.set(text);
    } catch (const std::exception&) {
        read = false; // a piece that is no number, or one far too large
    }
    if (!read || time.isNull())
        return std::nullopt;
    return time;
}

std::string TaskOptions::toJson() const
{
    Vorn::Json::Object plan;
    plan.addJson("delay", optionalMs(executionPlan.delay));
    plan.addJson("repeatAfter", optionalMs(executionPlan.repeatAfter));
    if (executionPlan.runAt)
        plan.add("runAt", executionPlan.runAt->format(true));
    else
        plan.addJson("runAt", "null");

    Vorn::Json::Object json;
    json.add("retryCount", retryCount)
        .add("retryMinBackoff", static_cast<long long>(retryMinBackoff.count()))
        .add("retryMaxBackoff", static_cast<long long>(retryMaxBackoff.count()))
        .add("reference", reference)
        .add("logContext", logContext)
        .add("logSubsystem", logSubsystem)
        .add("uniqueness", static_cast<int>(uniqueness))
        .add("tag", tag)
        .addJson("executionPlan", plan.text());
    return json.toJson();
}

std::string TaskOptions::toCompactJson() const
{
    static_assert(std::tuple_size_v<decltype(TaskOptions::fields())> == 9 &&
                      std::tuple_size_v<decltype(ExecutionPlan::fields())> == 3,
                  "TaskOptions has another member: write it here, in toJson and read it in fromDto");
    const TaskOptions defaults;
    Vorn::Json::Object plan;
    if (executionPlan.delay)
        plan.add("delay", static_cast<long long>(executionPlan.delay->count()));
    if (executionPlan.repeatAfter)
        plan.add("repeatAfter", static_cast<long long>(executionPlan.repeatAfter->count()));
    if (executionPlan.runAt)
        plan.add("runAt", executionPlan.runAt->format(true));

    Vorn::Json::Object json;
    if (retryCount != defaults.retryCount)
        json.add("retryCount", retryCount);
    if (retryMinBackoff != defaults.retryMinBackoff)
        json.add("retryMinBackoff", static_cast<long long>(retryMinBackoff.count()));
    if (retryMaxBackoff != defaults.retryMaxBackoff)
        json.add("retryMaxBackoff", static_cast<long long>(retryMaxBackoff.count()));
    if (!reference.empty())
        json.add("reference", reference);
    if (!logContext.empty())
        json.add("logContext", logContext);
    if (logSubsystem != defaults.logSubsystem)
        json.add("logSubsystem", logSubsystem);
    if (uniqueness != defaults.uniqueness)
        json.add("uniqueness", static_cast<int>(uniqueness));
    if (tag != defaults.tag)
        json.add("tag", tag);
    if (executionPlan.delay || executionPlan.repeatAfter || executionPlan.runAt)
        json.addJson("executionPlan", plan.text());
    return json.toJson();
}

TaskOptions TaskOptions::fromDto(const Vorn::Variant& dto)
{
    TaskOptions options;
    Vorn::Variant value;
    const auto present = [&](const char* key) { return dto.contains(key, value) && !value.isNull(); };

    if (present("retryCount"))
        options.retryCount = static_cast<int>(value);
    // The back-offs keep all 64 bits: cutting them to 32 would turn a long pause negative.
    if (present("retryMinBackoff"))
        options.retryMinBackoff = readMilliseconds(value);
    if (present("retryMaxBackoff"))
        options.retryMaxBackoff = readMilliseconds(value);
    if (present("reference"))
        options.reference = static_cast<std::string>(value);
    if (present("logContext"))
        options.logContext = static_cast<std::string>(value);
    if (present("logSubsystem"))
        options.logSubsystem = static_cast<int>(value);
    if (present("uniqueness"))
        options.uniqueness = static_cast<Uniqueness>(static_cast<int>(value));
    if (present("tag"))
        options.tag = static_cast<int>(value);
    if (dto.contains("executionPlan", value)) {
        const Vorn::Variant plan = value;
        Vorn::Variant member;
        if (plan.contains("delay", member) && !member.isNull())
            options.executionPlan.delay = readMilliseconds(member);
        if (plan.contains("repeatAfter", member) && !member.isNull())
            options.executionPlan.repeatAfter = readMilliseconds(member);
        if (plan.contains("runAt", member) && !member.isNull()) {
            // A time value is read through its "hh:mm:ss" text, the same way as a string.
            if (member.type() == Vorn::Variant::Type::String || member.type() == Vorn::Variant::Type::Time) {
                const std::string text = static_cast<std::string>(member);
                options.executionPlan.runAt = readTimeOfDay(text);
            } else {
                throw Vorn::VariantInvalidOperationException("Vorn::Variant::operator class Vorn::Time", member);
            }
        }
    }
    return options;
}

std::string Task::toJson() const
{
    Vorn::Json::Object json;
    json.add("id", m_id).add("name", m_name);
    if (std::shared_ptr<Queue> queue = m_queue.lock())
        json.add("queue", queue->name());
    Vorn::Json::Object options;
    options.add("logContext", m_options.logContext).add("reference", m_options.reference).add("tag", m_options.tag);
    json.add("retried", m_retried).addJson("options", options.text());
    return json.toJson();
}

std::string TaskRun::toJson() const
{
    Vorn::Json::Object json;
    json.addJson("task", m_task->toJson())
        .add("state", static_cast<int>(m_state))
        .add("runAt", static_cast<long long>(msSinceEpoch(m_runAt)))
        .add("started", static_cast<long long>(msSinceEpoch(m_started)))
        .add("finished", static_cast<long long>(msSinceEpoch(m_finished)));
    return json.toJson();
}

std::string TaskAddResult::toJson() const
{
    static_assert(std::tuple_size_v<decltype(TaskAddResult::fields())> == 2,
                  "TaskAddResult has another member: write it here");
    // As Json::Object writes it, in one string: every task added through the bus answers it.
    std::string text;
    text.reserve(48);
    text += "{\"id\":";
    Vorn::Json::appendNumber(text, id);
    text += existingTask ? ",\"existingTask\":true}" : ",\"existingTask\":false}";
    return text;
}

std::string Queue::toJson() const
{
    Vorn::Json::Array runs;
    for (const auto* list : {&m_finishedRuns, &m_runningRuns, &m_waiting})
        for (const std::shared_ptr<TaskRun>& run : *list)
            runs.addJson(run->toJson());
    return runs.toJson();
}

std::string Manager::tasksJson()
{
    Vorn::MutexLock lock(m_mutex);
    Vorn::Json::Object queues;
    for (const auto& [name, queue] : m_queues)
        queues.addJson(name, queue->toJson());
    Vorn::Json::Object json;
    json.add("now", static_cast<long long>(msSinceEpoch(m_time->systemTime()))).addJson("queues", queues.text());
    return json.toJson();
}

std::string Manager::tasksByTagJson(int tag, int stateMask)
{
    Vorn::MutexLock lock(m_mutex);
    Vorn::Json::Array runs;
    auto tagged = m_tasksByTag.find(tag);
    if (tagged != m_tasksByTag.end()) {
        for (const auto& [id, task] : tagged->second) {
            std::shared_ptr<TaskRun> run = task->m_currentRun.lock();
            if (run && !task->m_queue.expired() && (run->m_state & stateMask))
                runs.addJson(run->toJson());
        }
    }
    return runs.toJson();
}

} // namespace Vorn::Tasks
