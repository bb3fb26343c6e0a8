#include <Vorn/Data/DurationText.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/KeptCall.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/RunContext.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskRun.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Tasks/HostQueueNames.h>
#include <VornPlatform/Tasks/MessagesSource.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace VornPlatform::Tasks {

namespace {

using Vorn::Platform::Param;
using Vorn::Platform::ParamList;
using Vorn::Platform::Params;

/// A pause or delay in milliseconds: none negative, and none so long that a deadline that far
/// ahead would overflow the engine's clocks.
Param milliseconds(std::string name)
{
    return Param::integer(std::move(name), 0, Vorn::Data::longestDuration.count())
        .describedAs(Vorn::format("a whole number of milliseconds from 0 to %lld",
                                  static_cast<long long>(Vorn::Data::longestDuration.count())));
}

/// A 32-bit number of the options, also sent as a text of digits (a JSON writer of the plug-in's
/// may send every number so).
Param int32Option(std::string name, int64_t min = INT32_MIN)
{
    return Param::integer(std::move(name), min, INT32_MAX).takingText();
}

/// A task's number: the engine counts them in 32 bits, and a larger one is no task's.
Param taskIdParam()
{
    return Param::integerOf<int32_t>("taskID").takingText();
}

const char* const timeOfDay = "a time of day, hours 0-23, minutes and seconds 0-59, such as \"07:30\"";

/// The options of a task as TaskOptions::toJson and toCompactJson write them, each member optional
/// with its default: a number cut to 32 bits (4294967295 retries read as -1, retrying for ever), a
/// negative pause or one beyond the clocks is refused, not misread.
ParamList optionParams()
{
    static_assert(std::tuple_size_v<decltype(Vorn::Tasks::TaskOptions::fields())> == 9 &&
                      std::tuple_size_v<decltype(Vorn::Tasks::ExecutionPlan::fields())> == 3,
                  "TaskOptions has another member: read it here and in optionsOf");
    const Vorn::Tasks::TaskOptions defaults;
    return {int32Option("retryCount", -1)
                .describedAs("an integer from -1 (retry without end) to 2147483647")
                .optional(defaults.retryCount),
            milliseconds("retryMinBackoff").optional(static_cast<long long>(defaults.retryMinBackoff.count())),
            milliseconds("retryMaxBackoff").optional(static_cast<long long>(defaults.retryMaxBackoff.count())),
            Param::text("reference").takingScalars().optional(defaults.reference),
            Param::text("logContext").takingScalars().optional(defaults.logContext),
            int32Option("logSubsystem").optional(defaults.logSubsystem),
            int32Option("uniqueness").optional(static_cast<int>(defaults.uniqueness)),
            int32Option("tag").optional(defaults.tag),
            Param::object(
                "executionPlan",
                {milliseconds("delay").optional(Vorn::Variant()), milliseconds("repeatAfter").optional(Vorn::Variant()),
                 // Only a text names a time of day: a number or a truth
                 // value would be planned at a time nobody wrote ("7" for 7).
                 Param::value("runAt")
                     .describedAs(timeOfDay)
                     .checkedBy(timeOfDay,
                                [](const Vorn::Variant& runAt, std::string&) {
                                    return runAt.isString() && Vorn::Tasks::parseTimeOfDay(std::string(runAt.string()));
                                })
                     .optional(Vorn::Variant())})
                .optional(Vorn::Variant())};
}

/// The shortest pause between the runs of a task added through the bus, after a failed run (a
/// retry) or after any run (a repeat). With none, a task that fails every time and retries without
/// end, or one that repeats after 0 ms, would take its queue's workers in a loop and flood the log.
constexpr std::chrono::milliseconds shortestPause{10};

Vorn::Tasks::TaskOptions readOptions(const Params& read);

/// The options read against optionParams().
Vorn::Tasks::TaskOptions optionsOf(const Params& read, const Vorn::Platform::Operation& where)
{
    // Most tasks set no option (the task proxy sends only those that differ from the defaults):
    // theirs are the options an empty object reads as, read so once.
    if (read.self().isMap() && read.self().empty()) {
        static const ParamList list = optionParams();
        static const Vorn::Tasks::TaskOptions none = readOptions(Params::read(list, Vorn::Variant(), where));
        return none;
    }
    return readOptions(read);
}

/// Each option read against optionParams(), its fallback where it is absent.
Vorn::Tasks::TaskOptions readOptions(const Params& read)
{
    using std::chrono::milliseconds;
    Vorn::Tasks::TaskOptions options;
    options.retryCount = read.integerAs<int32_t>("retryCount");
    options.retryMinBackoff = std::max(milliseconds(read.integer("retryMinBackoff")), shortestPause);
    options.retryMaxBackoff = std::max(milliseconds(read.integer("retryMaxBackoff")), shortestPause);
    options.reference = read.text("reference");
    options.logContext = read.text("logContext");
    options.logSubsystem = read.integerAs<int32_t>("logSubsystem");
    // Every value other than 2 acts as 1.
    options.uniqueness = read.integer("uniqueness") == Vorn::Tasks::UniqueWaitingOrRunning
                             ? Vorn::Tasks::UniqueWaitingOrRunning
                             : Vorn::Tasks::UniqueWaiting;
    options.tag = read.integerAs<int32_t>("tag");
    const Params plan = read.object("executionPlan");
    if (plan.has("delay")) {
        options.executionPlan.delay = milliseconds(plan.integer("delay"));
    }
    if (plan.has("repeatAfter")) {
        options.executionPlan.repeatAfter = std::max(milliseconds(plan.integer("repeatAfter")), shortestPause);
    }
    if (plan.has("runAt")) {
        // Read as a time of day by its check: a text that names no time is refused rather than
        // meaning midnight.
        options.executionPlan.runAt = Vorn::Tasks::parseTimeOfDay(std::string(plan.value("runAt").string()));
    }
    return options;
}

/// The plug-in operation a task calls: its params go to it as they came, null too.
ParamList callTargetParams()
{
    static_assert(std::tuple_size_v<decltype(Vorn::Platform::Operation::fields())> == 3,
                  "Operation has another member: read it here, as the task proxy writes it");
    return {Param::text("service").takingScalars(), Param::text("operation").takingScalars(),
            Param::value("params").nullAs(Vorn::Variant())};
}

/// A plug-in operation a task calls back, kept for the caller that added the task (its calls run as
/// that caller), and its params as JSON text. The service and operation names are shared (see
/// TasksService::SharedNames): a plug-in's tasks all call the same few, and a copy each would cost
/// allocations on the adding thread that other threads release.
struct CallTarget {
    Vorn::Platform::KeptCall call;
    std::string params;
};
static_assert(std::tuple_size_v<decltype(Vorn::Platform::Operation::fields())> == 3,
              "Operation has another member: a call target reads each, and the task proxy writes each");

/// A run fails only when the operation answers an object whose "success" is false.
bool runSucceeded(const Vorn::Variant& data)
{
    if (!data.isMap()) {
        return true;
    }
    const Vorn::Variant* success = data.find("success");
    return success == nullptr || success->isNull() || static_cast<bool>(*success);
}

/// Whether the task's latest run has begun and not ended: its finished callback then follows that
/// run (the run counts as running until the callback returns), where the finish of a waiting run
/// that was cancelled comes after its end.
bool runUnderWay(Vorn::Tasks::Manager& engine, int32_t id)
{
    return (engine.getTaskRunInfo(id).state & (Vorn::Tasks::TaskRun::Running | Vorn::Tasks::TaskRun::Canceling)) != 0;
}

} // namespace

/// The way of the task callbacks to the bus. Open from the first task until the stop: ending from
/// dropWaitingTasks(), when only the runs under way and their finishes still call out, and closed
/// from endTasks(). Counts the calls passing through it by thread, so the close can wait for them
/// to leave.
class TasksService::CallGate {
public:
    using GivenUp = std::function<bool(std::thread::id)>;

    /// The reply's data, or nothing when the gate is closed (the task is being ended). The call runs
    /// as the target's owner.
    std::optional<Vorn::Variant> call(Vorn::Platform::IServiceCaller& caller, const CallTarget& target,
                                      const std::string& body)
    {
        const std::thread::id thread = std::this_thread::get_id();
        {
            std::lock_guard lock(m_mutex);
            if (m_state.load() == Closed) {
                return std::nullopt;
            }
            m_inFlight.push_back(thread);
        }
        struct Leave {
            CallGate& gate;
            std::thread::id thread;
            ~Leave()
            {
                std::lock_guard lock(gate.m_mutex);
                auto& inFlight = gate.m_inFlight;
                *std::find(inFlight.begin(), inFlight.end(), thread) = inFlight.back();
                inFlight.pop_back();
                gate.m_left.notify_all();
            }
        } leave{*this, thread};
        return target.call.call(caller, body);
    }

    /// Read without the mutex, which the task callbacks take twice per call: an add looks
    /// twice. It is set under the mutex, before the list of added tasks is read (endTasks), and an
    /// add looks after it has listed its task, so one of the two sees the other.
    bool open() const { return m_state.load() == Open; }
    /// The stop drops the tasks that wait: a finish that follows no run calls nobody.
    bool ending() const { return m_state.load() != Open; }
    /// The stop has begun: the outside clients' tasks are dropped (their services stop later), the
    /// plug-ins' are still theirs until their own stop.
    bool endingForOutsideClients() const { return m_outsideEnding.load() || ending(); }
    void beginEndingForOutsideClients() { m_outsideEnding.store(true); }

    void beginEnding()
    {
        std::lock_guard lock(m_mutex);
        if (m_state.load() == Open) {
            m_state.store(Ending);
        }
    }

    /// Closes the gate and waits until `deadline` on `time` until the only calls inside it are on
    /// threads `givenUp` names; returns the threads of the others still inside then.
    std::vector<std::thread::id> close(const Vorn::TimeSource& time, Vorn::TimeSource::SteadyPoint deadline,
                                       const GivenUp& givenUp)
    {
        std::unique_lock lock(m_mutex);
        m_state.store(Closed);
        const auto waitedFor = [&] {
            std::vector<std::thread::id> threads;
            for (const std::thread::id thread : m_inFlight) {
                if ((!givenUp || !givenUp(thread)) &&
                    std::find(threads.begin(), threads.end(), thread) == threads.end()) {
                    threads.push_back(thread);
                }
            }
            return threads;
        };
        time.waitUntil(lock, m_left, deadline, [&] { return waitedFor().empty(); });
        return waitedFor();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_left;
    /// The thread of each call inside, once per call (a call may call back in on its thread). A
    /// list, not a map: its room stays, so a call costs no allocation.
    std::vector<std::thread::id> m_inFlight;
    enum State { Open, Ending, Closed };
    std::atomic<bool> m_outsideEnding{false};
    std::atomic<State> m_state{Open};
};

/// Ends the waits of the calls that wait for other work to end (a cancel, a queue's removal) once
/// the API stops: their clients are told so, and the API's stop is not held by a call waiting on a
/// run that may never end.
class TasksService::StopWaits {
public:
    /// Lets `period` pass on `time`, or less once the waits are ended; false once they are.
    bool pause(const Vorn::TimeSource& time, std::chrono::milliseconds period)
    {
        Vorn::MutexLock lock(m_mutex);
        time.waitUntil(lock.native(), m_ended, time.steadyTime() + period,
                       [this]() VORN_REQUIRES(m_mutex) { return m_stopping; });
        return !m_stopping;
    }

    void end()
    {
        {
            Vorn::MutexLock lock(m_mutex);
            m_stopping = true;
        }
        m_ended.notify_all();
    }

private:
    Vorn::Mutex m_mutex;
    std::condition_variable m_ended;
    bool m_stopping VORN_GUARDED_BY(m_mutex) = false;
};

/// The service and operation names of the call targets, one string each: a plug-in's tasks call
/// the same few. Keeps the first MaxShared; later ones are not shared.
class TasksService::SharedNames {
public:
    std::shared_ptr<const std::string> get(std::string_view name)
    {
        Vorn::MutexLock lock(m_namesMutex);
        for (const auto& known : m_names) {
            if (*known == name) {
                return known;
            }
        }
        auto made = std::make_shared<const std::string>(name);
        if (m_names.size() < MaxShared) {
            m_names.push_back(made);
        }
        return made;
    }

    /// The target an operation read against callTargetParams() names, kept for `owner`.
    CallTarget target(const Params& operation, Vorn::Platform::Caller owner)
    {
        return CallTarget{
            Vorn::Platform::KeptCall(get(operation.textView("service")), get(operation.textView("operation")), owner),
            operation.value("params").toJson()};
    }

private:
    static constexpr size_t MaxShared = 64;

    Vorn::Mutex m_namesMutex;
    std::vector<std::shared_ptr<const std::string>> m_names VORN_GUARDED_BY(m_namesMutex);
};

/// What the two callbacks of a task of the bus call, and through what: held by the task itself.
struct TasksService::TaskCalls {
    std::shared_ptr<CallGate> gate;
    Vorn::Platform::IServiceCaller* caller = nullptr;
    /// The engine that runs the task: it calls the callbacks, so it is there while they run.
    Vorn::Tasks::Manager* engine = nullptr;
    /// Both kept for the caller that added the task: what they open is on that caller's share.
    CallTarget run;
    std::optional<CallTarget> finished;
    /// Added by an outside client: dropped as the stop begins.
    bool outside = false;
};

/// The tasks added through the service, found by id. An entry leaves when its task is destroyed
/// (the task takes it out), so adding and finding cost the same however many tasks wait
/// or have finished.
class TasksService::AddedTasks : public std::enable_shared_from_this<AddedTasks> {
public:
    /// A task whose entry leaves with it, calling back what `calls` names; it outlives this list
    /// without harm. Made with its calls and its entry's removal in one allocation.
    std::shared_ptr<Vorn::Tasks::Task> make(const std::string& name, TaskCalls&& calls,
                                            Vorn::Platform::Budget::Share&& share)
    {
        return std::make_shared<Tracked>(weak_from_this(), name, std::move(calls), std::move(share));
    }

    /// Lists a task once the queue has given it its id.
    void add(int32_t id, const std::shared_ptr<Vorn::Tasks::Task>& task)
    {
        std::lock_guard lock(m_mutex);
        m_tasks[id] = task;
    }

    bool contains(int32_t id) const
    {
        std::lock_guard lock(m_mutex);
        const auto entry = m_tasks.find(id);
        return entry != m_tasks.end() && !entry->second.expired();
    }

    /// The tasks of outside clients still alive, as alive().
    std::vector<std::shared_ptr<Vorn::Tasks::Task>> aliveOfOutsideClients() const
    {
        std::vector<std::shared_ptr<Vorn::Tasks::Task>> tasks = alive();
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                                   [](const auto& task) { return !static_cast<const Tracked&>(*task).outside(); }),
                    tasks.end());
        return tasks;
    }

    /// The tasks still alive; taken outside the lock, so that no task dies (and takes its entry
    /// out) while it is held.
    std::vector<std::shared_ptr<Vorn::Tasks::Task>> alive() const
    {
        std::vector<std::weak_ptr<Vorn::Tasks::Task>> listed;
        {
            std::lock_guard lock(m_mutex);
            listed.reserve(m_tasks.size());
            for (const auto& [id, task] : m_tasks) {
                listed.push_back(task);
            }
        }
        std::vector<std::shared_ptr<Vorn::Tasks::Task>> tasks;
        for (const auto& task : listed) {
            if (auto held = task.lock()) {
                tasks.push_back(std::move(held));
            }
        }
        return tasks;
    }

private:
    /// A task that holds what its callbacks call, and takes its entry out as it goes.
    class Tracked : public Vorn::Tasks::Task {
    public:
        // The callbacks hold a plain pointer to the calls: the engine calls them only while it
        // holds the task, and a callback it takes out of the task holds the task too.
        Tracked(std::weak_ptr<AddedTasks> list, const std::string& name, TaskCalls&& calls,
                Vorn::Platform::Budget::Share&& share)
            : Task(name, callingRun(m_calls, std::move(share)),
                   calls.finished ? callingFinish(m_calls) : Vorn::Tasks::Task::FinishedCallback()),
              m_list(std::move(list)), m_calls(std::move(calls))
        {
        }
        Tracked(const Tracked&) = delete;
        Tracked& operator=(const Tracked&) = delete;
        bool outside() const { return m_calls.outside; }
        ~Tracked()
        {
            // A task the queue refused (one with the same reference waits) never got an id.
            if (const auto added = m_list.lock(); added && id() != 0) {
                added->forget(id());
            }
        }

    private:
        std::weak_ptr<AddedTasks> m_list;
        TaskCalls m_calls;
    };

    /// Holds the task's share of the budget: the engine lets the run callback go as the task ends.
    static Vorn::Tasks::Task::RunCallback callingRun(const TaskCalls& calls, Vorn::Platform::Budget::Share&& share)
    {
        return [calls = &calls, share = std::move(share)](Vorn::Tasks::RunContext& context) {
            std::string body;
            body.reserve(64 + calls->run.params.size());
            body += "{\"task\":{\"taskId\":";
            Vorn::Json::appendNumber(body, context.id());
            body += "},\"params\":";
            body += calls->run.params;
            body += '}';
            const std::optional<Vorn::Variant> reply = calls->gate->call(*calls->caller, calls->run, body);
            return reply && runSucceeded(*reply);
        };
    }

    static Vorn::Tasks::Task::FinishedCallback callingFinish(const TaskCalls& calls)
    {
        return [calls = &calls](Vorn::Tasks::FinishContext& context) {
            // Once the stop drops the tasks that wait, only the finish of a run under way calls
            // out: each task dropped would call a plug-in about to go (whose PHP workers take no
            // new call by then), ten thousand queued tasks ten thousand times.
            const bool ending = calls->outside ? calls->gate->endingForOutsideClients() : calls->gate->ending();
            if (ending && !runUnderWay(*calls->engine, context.taskId)) {
                return;
            }
            static_assert(std::tuple_size_v<decltype(Vorn::Tasks::FinishContext::fields())> == 3,
                          "FinishContext has another member: write it here, as the task proxy reads it");
            const CallTarget& target = *calls->finished;
            std::string body;
            body.reserve(112 + target.params.size());
            body += "{\"task\":{\"success\":";
            body += context.success ? "true" : "false";
            body += ",\"taskId\":";
            Vorn::Json::appendNumber(body, context.taskId);
            body += ",\"lastFinishCallback\":";
            body += context.lastFinishCallback ? "true" : "false";
            body += "},\"params\":";
            body += target.params;
            body += '}';
            calls->gate->call(*calls->caller, target, body);
        };
    }

    void forget(int32_t id)
    {
        std::lock_guard lock(m_mutex);
        m_tasks.erase(id);
    }

    mutable std::mutex m_mutex;
    std::unordered_map<int32_t, std::weak_ptr<Vorn::Tasks::Task>> m_tasks;
};

TasksService::TasksService(std::shared_ptr<Vorn::Tasks::Manager> tasks, std::shared_ptr<Vorn::Log::ILog> log,
                           std::shared_ptr<Messaging::Broker::Manager> broker,
                           std::shared_ptr<Vorn::Events::IManager> events, std::shared_ptr<Vorn::TimeSource> time)
    : m_tasks(std::move(tasks)), m_log(std::move(log)), m_broker(std::move(broker)), m_events(std::move(events)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_gate(std::make_shared<CallGate>()),
      m_added(std::make_shared<AddedTasks>()), m_names(std::make_unique<SharedNames>()),
      m_budget(Vorn::Platform::Budget::create(
          {"tasks added through the bus are waiting or running", "", "tasks", maxBusTasks, maxBusTaskBytes})),
      m_busQueueBudget(Vorn::Platform::Budget::create(
          {"task queues made through the bus", "removeQueue frees one", "queues", maxBusQueues, 0})),
      m_busWorkerBudget(Vorn::Platform::Budget::create({.what = "workers in task queues made through the bus",
                                                        .wayBack = "removeQueue frees theirs",
                                                        .unit = "workers",
                                                        .count = maxBusWorkersTogether,
                                                        .clientsCount = 2 * static_cast<size_t>(maxBusWorkers),
                                                        .oneClientCount = static_cast<size_t>(maxBusWorkers)})),
      m_waits(std::make_unique<StopWaits>())
{
    setReference(serviceReference);
    m_addTaskWhere = {reference(), "addTask", ""};
    addInterface("TaskQueue");
    serviceConfig().startBefore = {"Messages", "Platform"};

    on("addTask",
       {Param::text("queue").takingScalars(), Param::text("name").takingScalars(),
        Param::object("runOperation", callTargetParams()),
        Param::object("finishedOperation", callTargetParams()).nullAs(Vorn::Variant()),
        Param::object("options", optionParams()), milliseconds("delay").optional(Vorn::Variant())},
       [this](const Params& params) { return addTask(params); });
    on("cancelTaskAsync", {taskIdParam()}, [this](const Params& params) {
        const int32_t id = params.integerAs<int32_t>("taskID");
        if (!cancellable(id, "cancelTaskAsync")) {
            return std::string("true");
        }
        return std::string(m_tasks->cancelTaskAsync(id) ? "true" : "false");
    });
    on("cancelTask", {taskIdParam()}, [this](const Params& params) {
        // Asked again every 100 ms until nothing of the task runs; each ask returns at once. The
        // platform's stop ends the wait: the caller's connection must not hold the stop up.
        const int32_t id = params.integerAs<int32_t>("taskID");
        if (!cancellable(id, "cancelTask")) {
            return;
        }
        // Once the stop has woken it, one more look: a run that ended meanwhile is cancelled.
        for (bool stopping = false; !m_tasks->cancelTaskAsync(id);
             stopping = !m_waits->pause(*m_time, std::chrono::milliseconds(100))) {
            if (stopping) {
                throw Vorn::InvalidOperationException(
                    Vorn::format("The platform is stopping: the task was asked to cancel | taskID=%d", id));
            }
        }
    });
    on("addQueue",
       {Param::text("name").takingScalars().atMostBytes(maxQueueNameBytes),
        Param::integer("maxWorkers", 1, Vorn::Tasks::Manager::MaxQueueWorkers).takingText().optional(1)},
       [this](const Params& params) { addQueue(params); });
    on("emptyQueue", {Param::text("queue").takingScalars()},
       [this](const Params& params) { openQueue(params.text("queue"), "emptyQueue")->clear(); });
    // Both documents go out as the reply data itself, not as JSON text inside a string, so RPC,
    // PHP and debug-API clients read them without parsing twice; the SDK proxy reads either form.
    on("getInfo", [this]() {
        // The list's text is the reply's, made here.
        const Vorn::ReplyMeter::Armed making;
        return m_tasks->tasksJson();
    });
    on("getTaskRunInfo", {taskIdParam()}, [this](const Params& params) {
        const int32_t id = params.integerAs<int32_t>("taskID");
        const Vorn::Tasks::TaskRunInfo info = m_tasks->getTaskRunInfo(id);
        if (info.taskID == -1) {
            return std::string("null");
        }
        return Vorn::Json::Object().add("taskID", id).add("state", static_cast<int>(info.state)).toJson();
    });
    // The states are a mask of the run states' bits; bits of no state match nothing.
    on("getTasksByTag",
       {Param::integerOf<int32_t>("tag").takingText(), Param::integerOf<int32_t>("states").takingText()},
       [this](const Params& params) {
           const Vorn::ReplyMeter::Armed making;
           return m_tasks->tasksByTagJson(params.integerAs<int32_t>("tag"), params.integerAs<int32_t>("states"));
       });
    // The queue checked is the one removed: a queue made anew under the same name meanwhile stays.
    on("removeQueueAsync", {Param::text("name").takingScalars()}, [this](const Params& params) {
        if (const auto queue = openQueue(params.text("name"), "removeQueueAsync", false)) {
            queue->removeAsync();
        }
    });
    on("removeQueue", {Param::text("name").takingScalars()}, [this](const Params& params) {
        const std::string name = params.text("name");
        const auto queue = openQueue(name, "removeQueue", false);
        if (!queue) {
            return;
        }
        // Asked from inside one of the queue's runs, it would wait for itself: the removal then
        // completes when the runs end, as the engine's own remove() has it.
        const std::vector<std::thread::id> running = queue->runningThreads();
        const bool fromItsRun = std::find(running.begin(), running.end(), std::this_thread::get_id()) != running.end();
        queue->removeAsync();
        // Gone from the engine once its last run has ended (a queue made anew under the name is
        // another one). The platform's stop ends the wait, as for cancelTask.
        for (bool stopping = false; !fromItsRun && m_tasks->queue(name, false) == queue;
             stopping = !m_waits->pause(*m_time, std::chrono::milliseconds(100))) {
            if (stopping) {
                throw Vorn::InvalidOperationException(
                    Vorn::format("The platform is stopping: the queue was asked to go and still runs | name=%s",
                                 Vorn::Platform::echoedText(name).c_str()));
            }
        }
    });
    on("queueExists", {Param::text("name").takingScalars()}, [this](const Params& params) {
        return Vorn::Json::Object().add("exists", m_tasks->queueExists(params.text("name"))).toJson();
    });
}

TasksService::~TasksService() = default;

std::shared_ptr<Vorn::Tasks::Queue> TasksService::openQueue(const std::string& name, const char* operation,
                                                            bool mustExist) const
{
    const std::shared_ptr<Vorn::Tasks::Queue> queue = m_tasks->queue(name, false);
    if (!queue) {
        if (mustExist) {
            throw Vorn::Platform::InvalidOperationException(
                Vorn::format("Task queue not found | name=%s", Vorn::Platform::echoedText(name).c_str()),
                Vorn::Variant(), Vorn::Platform::Operation{reference(), operation, ""});
        }
        return nullptr;
    }
    if (!queue->openToAll()) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("The queue belongs to the host: the bus may not add tasks to it, empty or remove it | name=%s",
                         name.c_str()),
            Vorn::Variant(), Vorn::Platform::Operation{reference(), operation, ""});
    }
    return queue;
}

static_assert(TasksService::maxBusWorkers == Vorn::Tasks::Manager::MaxQueueWorkers);

void TasksService::addQueue(const Params& params)
{
    const Vorn::Platform::Operation where{reference(), "addQueue", ""};
    const std::string name = params.text("name");
    const int workers = params.integerAs<int>("maxWorkers");
    if (isHostQueueName(name)) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("The queue name belongs to the host: the bus may not make a queue of that name | name=%s",
                         name.c_str()),
            Vorn::Variant(), Vorn::Platform::Operation(where));
    }
    // Counted and made under one lock, so that callers adding at once cannot pass the bound together.
    Vorn::MutexLock lock(m_busQueuesMutex);
    // Asked first: the engine's own refusal would reach the caller as the host's failure.
    if (m_tasks->queueExists(name)) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("Task queue already exists | name=%s", name.c_str()), Vorn::Variant(),
            Vorn::Platform::Operation(where));
    }
    std::erase_if(m_busQueues, [this](const auto& made) { return !m_tasks->queueExists(made.first); });
    BusQueue made{m_busQueueBudget->take(where), {}};
    // A queue of one worker (the default, a plug-in's queue of its own work) is not counted: there
    // are at most maxBusQueues of them.
    if (workers > 1) {
        made.workers = m_busWorkerBudget->take(where, static_cast<size_t>(workers));
    }
    m_tasks->addQueueAndReturn(name, workers)->setOpenToAll(true);
    m_busQueues.emplace(name, std::move(made));
}

std::string TasksService::addTask(const Params& params)
{
    const bool outside = Vorn::Platform::Caller::current().isApiClient();
    if (!m_gate->open() || (outside && m_gate->endingForOutsideClients())) {
        throw Vorn::InvalidOperationException("The platform is stopping: no new tasks are accepted");
    }
    const Vorn::Platform::Operation& where = m_addTaskWhere;
    const std::shared_ptr<Vorn::Tasks::Queue> queue = openQueue(params.text("queue"), "addTask");
    Vorn::Tasks::TaskOptions options = optionsOf(params.object("options"), where);
    if (params.has("delay")) {
        options.setDelay(std::chrono::milliseconds(params.integer("delay")));
    }
    // The caller belongs to the plug-in that holds this service; the gate, held by every callback,
    // closes before that plug-in goes.
    Vorn::Platform::IServiceCaller* caller = &plugin().serviceCaller();

    TaskCalls calls;
    calls.outside = outside;
    calls.gate = m_gate;
    calls.caller = caller;
    calls.engine = m_tasks.get();
    // Its run and finish call as the caller adding it, each time the task runs, on the engine's threads.
    const Vorn::Platform::Caller owner = Vorn::Platform::Caller::current();
    calls.run = m_names->target(params.object("runOperation"), owner);
    // Null (none) reads as an empty object: one look tells both.
    if (const Params finished = params.object("finishedOperation"); finished.self().isMap()) {
        calls.finished = m_names->target(finished, owner);
    }
    // What the task keeps of the caller's: its texts and the params of its calls.
    const std::string name = params.text("name");
    size_t bytes = name.size() + options.reference.size() + options.logContext.size();
    for (const CallTarget* target : {&calls.run, calls.finished ? &*calls.finished : nullptr}) {
        if (target != nullptr) {
            bytes += target->call.service().size() + target->call.operation().size() + target->params.size();
        }
    }
    const std::shared_ptr<Vorn::Tasks::Task> task =
        m_added->make(name, std::move(calls), m_budget->take(where, 1, bytes));
    task->setOptions(options);
    // A plug-in's operation may take as long as it likes: never on the engine's thread.
    task->setFinishedCallbackMayBlock();
    const Vorn::Tasks::TaskAddResult result = queue->addTask(task);
    if (!result.existingTask) {
        // Listed by the id the queue answered, so that the cancels tell the tasks of the bus from
        // the host's own without reading the task concurrently. A stop that began meanwhile may
        // have missed it in the list: then it is cancelled here, as the stop cancels the others.
        m_added->add(result.id, task);
        if (!m_gate->open() || (outside && m_gate->endingForOutsideClients())) {
            m_tasks->cancelTaskAsync(result.id);
        }
    }
    return result.toJson();
}

bool TasksService::cancellable(int32_t id, const char* operation)
{
    if (m_added->contains(id)) {
        return true;
    }
    // Not added through this service: one of the host's own tasks (its data store, API servers,
    // broker), which would never end and would hold the platform's stop up once cancelled. One
    // without a run that waits or runs (unknown, ended, or kept a while for the views after its
    // last run) has nothing left to cancel.
    const Vorn::Tasks::TaskRunInfo info = m_tasks->getTaskRunInfo(id);
    constexpr int32_t unfinished =
        Vorn::Tasks::TaskRun::Waiting | Vorn::Tasks::TaskRun::Running | Vorn::Tasks::TaskRun::Canceling;
    if (info.taskID == -1 || (info.state & unfinished) == 0) {
        return false;
    }
    throw Vorn::Platform::InvalidOperationException(
        Vorn::format("Only tasks added through the task queue service can be cancelled | taskID=%d", id),
        Vorn::Variant(), {reference(), operation, ""});
}

void TasksService::endWaits()
{
    m_waits->end();
}

void TasksService::dropWaitingTasks()
{
    m_gate->beginEnding();
}

std::size_t TasksService::cancelOutsideClientsTasks()
{
    m_gate->beginEndingForOutsideClients();
    std::size_t cancelled = 0;
    for (const auto& task : m_added->aliveOfOutsideClients()) {
        if (m_tasks->cancelTaskAsync(task->id())) {
            ++cancelled;
        }
    }
    return cancelled;
}

std::vector<std::thread::id> TasksService::endTasks(std::chrono::milliseconds limit,
                                                    const std::function<bool(std::thread::id)>& givenUp)
{
    m_waits->end();
    // Closed first: the finishes of the cancelled runs below find it closed and call nobody.
    const auto deadline = m_time->steadyTime() + limit;
    m_gate->close(*m_time, m_time->steadyTime(), givenUp);
    // Not taken out of the list: the cancels still need to tell these tasks from the host's.
    for (const auto& task : m_added->alive()) {
        m_tasks->cancelTaskAsync(task->id());
    }
    return m_gate->close(*m_time, deadline, givenUp);
}

void TasksService::onStartService()
{
    {
        std::lock_guard lock(m_connectionsMutex);
        if (!m_sourceAdded) {
            m_broker->addSource(std::make_shared<MessagesSource>());
            m_sourceAdded = true;
        }
    }
    std::weak_ptr<TasksService> self = weak_from_this();
    auto connection = m_events->on<Vorn::Events::Event>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [self](const Vorn::Events::Event& event) {
            if (const auto service = self.lock()) {
                service->publish(event);
            }
        },
        Vorn::Events::IManager::Back);
    std::lock_guard lock(m_connectionsMutex);
    m_connections.push_back(std::move(connection));
}

void TasksService::onStopService()
{
    std::vector<Vorn::Events::Connection> connections;
    {
        std::lock_guard lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
}

void TasksService::publish(const Vorn::Events::Event& event)
{
    const auto* changed = dynamic_cast<const Vorn::Tasks::EventTaskRunStateChanged*>(&event);
    if (changed == nullptr) {
        throw Vorn::GenericException(Vorn::format(
            "Invalid event type | event=%s", Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>().c_str()));
    }
    const Vorn::Tasks::Task& task = *changed->m_run.m_task;
    const int32_t tag = task.options().tag;
    if (tag == 0) {
        return;
    }
    Vorn::Variant params = Vorn::Variant::makeMap();
    params.setAt("id", task.id());
    params.setAt("name", task.name());
    params.setAt("queue", changed->m_queue.name());
    params.setAt("reference", task.options().reference);
    params.setAt("state", static_cast<int>(changed->m_run.m_state));
    params.setAt("tag", tag);
    try {
        m_broker->send(MessagesSource::topic, params);
    } catch (const Vorn::InvalidOperationException&) {
        // The broker does not run (yet, or any more): nobody can hear it.
    } catch (const VornPlatform::Messaging::Broker::MessageTooLargeException&) {
        // A task whose name is larger than the broker holds for its clients: nobody could be sent it.
    }
}

} // namespace VornPlatform::Tasks
