#include <Vorn/Async/SpinPause.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>

#include <cinttypes>
#include <tuple>

namespace Vorn::Platform {

namespace {

/// The callback's id where it stands, when the params hold it as the reader takes it unchanged (an
/// integer at params.callbackId, as the host writes it); null for any other form, which the reader
/// then reads or refuses.
const Variant* idAsItStands(const Variant& params)
{
    static const std::string outer = "params";
    static const std::string inner = "callbackId";
    const Variant* address = params.isMap() ? params.find(outer) : nullptr;
    const Variant* id = address != nullptr && address->isMap() ? address->find(inner) : nullptr;
    return id != nullptr && id->isInteger() ? id : nullptr;
}

} // namespace

const std::string CallbacksService::m_operationName = "runCallback";

CallbacksService::CallbacksService(const std::string& name)
{
    setName(name);
    addInterface("Callbacks");
    on(m_operationName, [this](const Variant& params) -> std::string {
        // Only the id is read here: the callback gets the params whole, event or task data and all.
        // A null id reads as 0; a text, a fraction or a number beyond 64 bits is refused naming it.
        static const ParamList idParams{Param::object("params", {Param::integer("callbackId").nullAs(Variant(0))})};
        const Variant* const plain = idAsItStands(params);
        const int64_t id = plain != nullptr
                               ? static_cast<int64_t>(*plain)
                               : Params::read(idParams, params, m_delivery).object("params").integer("callbackId");
        Held held;
        {
            const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
            const auto found = m_callbacks.find(id);
            // An id that holds no callback (never given, or removed) is the caller's mistake.
            if (found == m_callbacks.end())
                throw InvalidOperationException(format("%s: Callback not found | id=%" PRId64, reference().c_str(), id),
                                                Variant(), Operation(m_delivery));
            held = found->second;
        }
        if (held.readOnly)
            return (*held.callback)(params);
        // Each run calls its own copy, made outside the lock: runs of one callback on several
        // threads at once share none of what its callable keeps.
        Callback run = *held.callback;
        return run(params);
    });
}

CallbacksService::~CallbacksService() = default;

void CallbacksService::setName(const std::string& name)
{
    setReference("Callbacks_" + name);
    m_delivery = Operation{reference(), m_operationName, ""};
}

int64_t CallbacksService::reserve()
{
    const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
    return ++m_lastId;
}

int64_t CallbacksService::add(Callback callback)
{
    return store(std::move(callback), false);
}

void CallbacksService::add(int64_t id, Callback callback)
{
    store(id, std::move(callback), false);
}

int64_t CallbacksService::addReadOnly(Callback callback)
{
    return store(std::move(callback), true);
}

void CallbacksService::addReadOnly(int64_t id, Callback callback)
{
    store(id, std::move(callback), true);
}

int64_t CallbacksService::store(Callback callback, bool readOnly)
{
    Held held{std::make_shared<const Callback>(std::move(callback)), readOnly};
    const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
    const int64_t id = ++m_lastId;
    m_callbacks.emplace(id, std::move(held));
    return id;
}

void CallbacksService::store(int64_t id, Callback callback, bool readOnly)
{
    Held held{std::make_shared<const Callback>(std::move(callback)), readOnly};
    const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
    m_callbacks.try_emplace(id, std::move(held));
}

bool CallbacksService::remove(int64_t id)
{
    const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
    return m_callbacks.erase(id) != 0;
}

void CallbacksService::clear()
{
    const auto lock = Vorn::Async::uniqueLockBriefly(m_callbacksMutex);
    m_callbacks.clear();
}

Operation CallbacksService::operation(int64_t id) const
{
    return Operation{reference(), m_operationName, "{\"callbackId\":" + std::to_string(id) + "}"};
}

void CallbacksService::appendOperationJson(std::string& out, int64_t id) const
{
    static_assert(std::tuple_size_v<decltype(Operation::fields())> == 3,
                  "Operation has another member: write it here as Operation::toJson does");
    out += "{\"service\":";
    Json::appendEncodedString(out, reference());
    out += ",\"operation\":";
    Json::appendEncodedString(out, m_operationName);
    out += ",\"params\":{\"callbackId\":";
    Json::appendNumber(out, id);
    out += "}}";
}

} // namespace Vorn::Platform
