#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/Platform/Proxy/Tasks/RunContextImpl.h>
#include <Vorn/Tasks/RunContext.h>
#include <Vorn/Tasks/Task.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

namespace Vorn::Platform::Proxy::Tasks {

namespace {

/// Removes the two callbacks of a task unless disarmed.
class CallbackCleanup {
public:
    CallbackCleanup(std::shared_ptr<CallbacksService> callbacks, int64_t runId, int64_t finishId)
        : m_callbacks(std::move(callbacks)), m_runId(runId), m_finishId(finishId)
    {
    }
    ~CallbackCleanup()
    {
        if (m_armed) {
            m_callbacks->remove(m_runId);
            m_callbacks->remove(m_finishId);
        }
    }
    CallbackCleanup(const CallbackCleanup&) = delete;
    CallbackCleanup& operator=(const CallbackCleanup&) = delete;
    void disarm() { m_armed = false; }

private:
    std::shared_ptr<CallbacksService> m_callbacks;
    int64_t m_runId;
    int64_t m_finishId;
    bool m_armed = true;
};

/// What a run delivery reads of its params: the host's id of the task. Null reads as 0, a text of
/// digits as its number; one beyond 32 bits is refused, never cut to another task's id.
const Vorn::Platform::ParamList& runParams()
{
    static const Vorn::Platform::ParamList list{Vorn::Platform::Param::object(
        "task", {Vorn::Platform::Param::integerOf<int32_t>("taskId").nullAs(Vorn::Variant(0)).takingText()})};
    return list;
}

/// What a finish delivery reads: how the run ended and whether another follows (null reads as false).
const Vorn::Platform::ParamList& finishParams()
{
    using Vorn::Platform::Param;
    static const Vorn::Platform::ParamList list{
        Param::object("task", {Param::boolean("success").nullAs(Vorn::Variant(false)),
                               Param::integerOf<int32_t>("taskId").nullAs(Vorn::Variant(0)).takingText(),
                               Param::boolean("lastFinishCallback").nullAs(Vorn::Variant(false))})};
    return list;
}

/// The member of the delivery's "task" object, or null.
const Vorn::Variant* taskMember(const Vorn::Variant& params, const std::string& name)
{
    static const std::string task = "task";
    const Vorn::Variant* state = params.isMap() ? params.find(task) : nullptr;
    return state != nullptr && state->isMap() ? state->find(name) : nullptr;
}

/// A task's id where it stands, when the delivery holds it as the reader takes it unchanged (a
/// 32-bit integer, as the host writes it); empty for any other form, which the reader then reads
/// or refuses.
std::optional<int32_t> taskIdAsItStands(const Vorn::Variant& params)
{
    static const std::string name = "taskId";
    const Vorn::Variant* id = taskMember(params, name);
    if (id == nullptr || !id->isInteger()) {
        return std::nullopt;
    }
    const auto value = static_cast<int64_t>(*id);
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

/// A truth value of a finish where it stands, when it is true or false as the host writes it.
std::optional<bool> flagAsItStands(const Vorn::Variant& params, const std::string& name)
{
    const Vorn::Variant* flag = taskMember(params, name);
    if (flag == nullptr || flag->type() != Vorn::Variant::Type::Bool) {
        return std::nullopt;
    }
    return static_cast<bool>(*flag);
}

/// Room in the params of addTask for all but the texts of variable length.
constexpr size_t OperationsRoom = 256;

/// A reply that is JSON text carried as a string, or the document itself.
std::string documentText(const Vorn::Variant& reply)
{
    return reply.isString() ? std::string(reply.string()) : reply.toJson();
}

} // namespace

Proxy::Proxy(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks, const std::string& reference)
    : ServiceProxy(caller, reference), m_callbacks(std::move(callbacks))
{
}

Proxy::~Proxy() = default;

Vorn::Tasks::TaskAddResult Proxy::addTask(std::shared_ptr<Vorn::Tasks::Task> task, const std::string& queue)
{
    const std::shared_ptr<CallbacksService> service = m_callbacks.lock();
    if (!service) {
        throw GenericException(
            Vorn::format("Task proxy: the callbacks service is gone | task=%s", task->name().c_str()));
    }
    std::shared_ptr<Proxy> self = std::static_pointer_cast<Proxy>(shared_from_this());
    // Errors of a delivery's params name the call that brought them. The service runs the
    // callbacks, so its operation is there while they run.
    const Operation* const where = &service->deliveryOperation();
    // Both callbacks only read what they captured (the task keeps its own functions), so their
    // runs call them in place.
    const int64_t runId = service->addReadOnly([self, task, where](const Vorn::Variant& params) {
        std::optional<int32_t> id = taskIdAsItStands(params);
        if (!id) {
            id = Vorn::Platform::Params::read(runParams(), params, *where).object("task").integerAs<int32_t>("taskId");
        }
        RunContextImpl context(*id, self);
        const auto& run = task->runCallback();
        if (!run) {
            throw std::bad_function_call();
        }
        return std::string(run(context) ? "{\"success\":true}" : "{\"success\":false}");
    });
    const int64_t finishId = service->reserve();
    std::weak_ptr<CallbacksService> callbacks = service;
    service->addReadOnly(finishId, [self, task, runId, finishId, callbacks, where](const Vorn::Variant& params) {
        // A delivery refused for its params changes nothing: the task's callbacks stay for the host's
        // real finish. Only a finish read whole decides whether they go.
        static_assert(std::tuple_size_v<decltype(Vorn::Tasks::FinishContext::fields())> == 3,
                      "FinishContext has another member: read it here, as the task service writes it");
        static const std::string successName = "success";
        static const std::string lastName = "lastFinishCallback";
        Vorn::Tasks::FinishContext context;
        const std::optional<bool> success = flagAsItStands(params, successName);
        const std::optional<int32_t> id = taskIdAsItStands(params);
        const std::optional<bool> last = flagAsItStands(params, lastName);
        if (success && id && last) {
            context.success = *success;
            context.taskId = *id;
            context.lastFinishCallback = *last;
        } else {
            const Vorn::Platform::Params state =
                Vorn::Platform::Params::read(finishParams(), params, *where).object("task");
            context.success = state.boolean("success");
            context.taskId = state.integerAs<int>("taskId");
            context.lastFinishCallback = state.boolean("lastFinishCallback");
        }
        // The last finish removes both callbacks, even when the finished function throws.
        const auto owner = callbacks.lock();
        std::optional<CallbackCleanup> cleanup;
        if (owner && context.lastFinishCallback) {
            cleanup.emplace(owner, runId, finishId);
        }
        const auto& finished = task->finishedCallback();
        if (finished) {
            finished(context);
        }
        return std::string("{}");
    });
    CallbackCleanup cleanup(service, runId, finishId);
    // The text Json::Object would build from the operations, written in one string: a task is
    // added for every piece of work, and the builder's temporaries cost the adding thread.
    const std::string options = task->options().toCompactJson();
    std::string params;
    params.reserve(OperationsRoom + 2 * service->reference().size() + queue.size() + task->name().size() +
                   options.size());
    params += "{\"queue\":";
    Vorn::Json::appendEncodedString(params, queue);
    params += ",\"name\":";
    Vorn::Json::appendEncodedString(params, task->name());
    params += ",\"options\":";
    params += options;
    params += ",\"runOperation\":";
    service->appendOperationJson(params, runId);
    params += ",\"finishedOperation\":";
    service->appendOperationJson(params, finishId);
    params += '}';
    const Vorn::Variant reply = call("addTask", params);
    Vorn::Tasks::TaskAddResult result(static_cast<int>(reply["id"]), reply.value<bool>("existingTask", false));
    if (!result.existingTask) {
        cleanup.disarm();
    }
    return result;
}

void Proxy::cancelTask(int taskId)
{
    call("cancelTask", Vorn::Json::Object().add("taskID", taskId).toJson());
}

bool Proxy::cancelTaskAsync(int taskId)
{
    return static_cast<bool>(call("cancelTaskAsync", Vorn::Json::Object().add("taskID", taskId).toJson()));
}

bool Proxy::queueExists(const std::string& name)
{
    return static_cast<bool>(call("queueExists", Vorn::Json::Object().add("name", name).toJson())["exists"]);
}

void Proxy::addQueue(const std::string& name, int maxWorkers)
{
    addQueue(QueueOptions{name, maxWorkers});
}

void Proxy::addQueue(const QueueOptions& options)
{
    call("addQueue", Vorn::Json::Object().add("name", options.name).add("maxWorkers", options.maxWorkers).toJson());
}

void Proxy::removeQueue(const std::string& name)
{
    call("removeQueue", Vorn::Json::Object().add("name", name).toJson());
}

void Proxy::removeQueueAsync(const std::string& name)
{
    call("removeQueueAsync", Vorn::Json::Object().add("name", name).toJson());
}

void Proxy::emptyQueueAsync(const std::string& queue)
{
    call("emptyQueue", Vorn::Json::Object().add("queue", queue).toJson());
}

std::string Proxy::getInfo()
{
    return documentText(call("getInfo", "{}"));
}

std::string Proxy::getTasksByTag(int32_t tag, int32_t states)
{
    return documentText(call("getTasksByTag", Vorn::Json::Object().add("tag", tag).add("states", states).toJson()));
}

Vorn::Tasks::TaskRunInfo Proxy::getTaskRunInfo(int taskId)
{
    Vorn::Tasks::TaskRunInfo info;
    const Vorn::Variant reply = call("getTaskRunInfo", Vorn::Json::Object().add("taskID", taskId).toJson());
    if (reply.isNull()) {
        return info;
    }
    info.taskID = reply.value<int>("taskID", 0);
    info.state = reply.value<int>("state", 0);
    return info;
}

} // namespace Vorn::Platform::Proxy::Tasks
