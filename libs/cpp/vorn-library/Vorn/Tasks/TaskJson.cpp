// The JSON forms of the task model and the engine's views.
#include <Vorn/Exception.h>
#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/ReplyMeter.h>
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

namespace {

/// A task as the views write it: its name and some of its options, which no longer change once it
/// is in a queue, and what the engine changes as it runs it, given by the caller.
std::string taskJson(const Task& task, int32_t id, const Queue* queue, int32_t retried)
{
    Vorn::Json::Object json;
    json.add("id", id).add("name", task.name());
    if (queue != nullptr)
        json.add("queue", queue->name());
    const TaskOptions& taskOptions = task.options();
    Vorn::Json::Object options;
    options.add("logContext", taskOptions.logContext)
        .add("reference", taskOptions.reference)
        .add("tag", taskOptions.tag);
    json.add("retried", retried).addJson("options", options.text());
    return json.toJson();
}

std::string runJson(std::string task, TaskRun::State state, std::chrono::system_clock::time_point runAt,
                    std::chrono::system_clock::time_point started, std::chrono::system_clock::time_point finished)
{
    Vorn::Json::Object json;
    json.addJson("task", task)
        .add("state", static_cast<int>(state))
        .add("runAt", static_cast<long long>(msSinceEpoch(runAt)))
        .add("started", static_cast<long long>(msSinceEpoch(started)))
        .add("finished", static_cast<long long>(msSinceEpoch(finished)));
    return json.toJson();
}

} // namespace

std::string Task::toJson() const
{
    const std::shared_ptr<Queue> queue = m_queue.lock();
    return taskJson(*this, m_id, queue.get(), m_retried);
}

std::string TaskRun::toJson() const
{
    return runJson(m_task->toJson(), m_state, m_runAt, m_started, m_finished);
}

/// What a view writes of one run, taken under the engine mutex: the members of the run and of its
/// task that the engine changes, by value, and the task and its queue by pointer, for the texts a
/// caller gave them (a task's name and options, which no longer change once it is in a queue; a
/// queue's name). Taking one costs the same whatever those texts hold: a view writes them, JSON
/// escaping a caller's megabytes, only once the mutex is released, so that the engine's threads,
/// the other queues and every caller adding or ending work go on meanwhile. A list of views is
/// measured first and written once into a text of its size (a reply's, counted as it is made):
/// no run's text is copied into the list, nor the list into the document.
struct Manager::RunView {
    std::shared_ptr<const Task> task;
    std::shared_ptr<const Queue> queue; // the task's, or none once the task left it
    int32_t id = 0;
    int32_t retried = 0;
    TaskRun::State state = TaskRun::Waiting;
    std::chrono::system_clock::time_point runAt;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point finished;

    /// At least the length of what appendJson() writes.
    std::size_t size() const
    {
        const TaskOptions& options = task->options();
        // The numbers and the members' names: 11 numbers of at most 20 bytes, some 120 of names.
        return 400 + Vorn::Json::encodedStringSize(task->name()) +
               (queue ? Vorn::Json::encodedStringSize(queue->name()) : 0) +
               Vorn::Json::encodedStringSize(options.logContext) + Vorn::Json::encodedStringSize(options.reference);
    }

    /// As runJson(taskJson(...), ...) writes it, appended to `out`.
    void appendJson(std::string& out) const
    {
        const TaskOptions& options = task->options();
        out += "{\"task\":{\"id\":";
        Vorn::Json::appendNumber(out, id);
        out += ",\"name\":";
        Vorn::Json::appendEncodedString(out, task->name());
        if (queue) {
            out += ",\"queue\":";
            Vorn::Json::appendEncodedString(out, queue->name());
        }
        out += ",\"retried\":";
        Vorn::Json::appendNumber(out, retried);
        out += ",\"options\":{\"logContext\":";
        Vorn::Json::appendEncodedString(out, options.logContext);
        out += ",\"reference\":";
        Vorn::Json::appendEncodedString(out, options.reference);
        out += ",\"tag\":";
        Vorn::Json::appendNumber(out, options.tag);
        out += "}},\"state\":";
        Vorn::Json::appendNumber(out, static_cast<int>(state));
        out += ",\"runAt\":";
        Vorn::Json::appendNumber(out, msSinceEpoch(runAt));
        out += ",\"started\":";
        Vorn::Json::appendNumber(out, msSinceEpoch(started));
        out += ",\"finished\":";
        Vorn::Json::appendNumber(out, msSinceEpoch(finished));
        out += '}';
    }
};

Manager::RunView Manager::viewOf(const std::shared_ptr<TaskRun>& run) const
{
    const Task& task = *run->m_task;
    return RunView{run->m_task,  task.m_queue.lock(), task.m_id,      task.m_retried,
                   run->m_state, run->m_runAt,        run->m_started, run->m_finished};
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

std::string Manager::tasksJson()
{
    // Under the mutex only each queue's runs are taken (pointers and numbers); written after.
    std::vector<std::pair<std::shared_ptr<const Queue>, std::vector<RunView>>> queues;
    {
        Vorn::MutexLock lock(m_mutex);
        queues.reserve(m_queues.size());
        for (const auto& [name, queue] : m_queues) {
            std::vector<RunView>& runs = queues.emplace_back(queue, std::vector<RunView>()).second;
            runs.reserve(queue->m_finishedRuns.size() + queue->m_runningRuns.size() + queue->m_waiting.size());
            for (const auto* list : {&queue->m_finishedRuns, &queue->m_runningRuns, &queue->m_waiting})
                for (const std::shared_ptr<TaskRun>& run : *list)
                    runs.push_back(viewOf(run));
        }
    }
    // Between the runs, measured and written, the making looks whether its call is still wanted: a
    // list over a caller's megabytes of names takes long on a loaded machine, and a cancelled task's
    // run that reads it ends at once.
    std::size_t bytes = 64;
    for (const auto& [queue, runs] : queues) {
        bytes += Vorn::Json::encodedStringSize(queue->name()) + 4;
        for (const RunView& run : runs) {
            Vorn::ReplyMeter::goOn();
            bytes += run.size() + 1;
        }
    }
    std::string json;
    Vorn::Json::reserveForReply(json, bytes);
    json += "{\"now\":";
    Vorn::Json::appendNumber(json, msSinceEpoch(m_time->systemTime()));
    json += ",\"queues\":{";
    for (std::size_t at = 0; at < queues.size(); ++at) {
        if (at > 0)
            json += ',';
        Vorn::Json::appendEncodedString(json, queues[at].first->name());
        json += ":[";
        const std::vector<RunView>& runs = queues[at].second;
        for (std::size_t run = 0; run < runs.size(); ++run) {
            Vorn::ReplyMeter::goOn();
            if (run > 0)
                json += ',';
            runs[run].appendJson(json);
        }
        json += ']';
    }
    json += "}}";
    return json;
}

std::string Manager::tasksByTagJson(int tag, int stateMask)
{
    std::vector<RunView> views;
    {
        Vorn::MutexLock lock(m_mutex);
        auto tagged = m_tasksByTag.find(tag);
        if (tagged != m_tasksByTag.end()) {
            for (const auto& [id, task] : tagged->second) {
                std::shared_ptr<TaskRun> run = task->m_currentRun.lock();
                if (run && !task->m_queue.expired() && (run->m_state & stateMask))
                    views.push_back(viewOf(run));
            }
        }
    }
    std::size_t bytes = 2;
    for (const RunView& run : views) {
        Vorn::ReplyMeter::goOn();
        bytes += run.size() + 1;
    }
    std::string json;
    Vorn::Json::reserveForReply(json, bytes);
    json += '[';
    for (std::size_t run = 0; run < views.size(); ++run) {
        Vorn::ReplyMeter::goOn();
        if (run > 0)
            json += ',';
        views[run].appendJson(json);
    }
    json += ']';
    return json;
}

} // namespace Vorn::Tasks
