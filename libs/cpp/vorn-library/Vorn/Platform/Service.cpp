#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/detail/InvalidState.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ReplyMeter.h>

namespace Vorn::Platform {

namespace {

constexpr std::string_view successHead = "{\"result\":0,\"data\":";

thread_local Service::TextReply* t_textReply = nullptr;
/// The scratch text a value's envelope is written in keeps this much room between calls.
constexpr std::size_t KeptRoom = 4096;
/// How many operations run on this thread, one inside the other.
thread_local int t_callDepth = 0;

} // namespace

Service::TextReply::TextReply(bool open) noexcept : m_previous(t_textReply), m_open(open), m_depth(t_callDepth + 1)
{
    t_textReply = this;
}

Service::TextReply::~TextReply()
{
    t_textReply = m_previous;
}

std::optional<std::string> Service::TextReply::take() noexcept
{
    std::optional<std::string> text = std::move(m_text);
    m_text.reset();
    return text;
}

Service::Service() : m_interfaces(Variant::makeVector()) {}

Service::~Service() = default;

Variant Service::call(const std::string& operation, const std::string& params)
{
    const auto found = m_operations.find(operation);
    if (found == m_operations.end()) {
        throw ServiceException(m_reference,
                               format("Unknown operation | %s.%s", m_reference.c_str(), echoedText(operation).c_str()),
                               Variant(), Operation());
    }
    struct Depth {
        Depth() noexcept { ++t_callDepth; }
        ~Depth() { --t_callDepth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } const depth;
    return found->second(params);
}

void Service::addInterface(const std::string& name)
{
    m_interfaces.push_back(Variant(name));
}

IPlugin& Service::plugin() const
{
    if (m_plugin == nullptr)
        detail::throwInvalidState(VORN_PLATFORM_WHERE);
    return *m_plugin;
}

void Service::addOperation(const std::string& name, Handler&& handler)
{
    m_operations.try_emplace(name, std::move(handler));
    m_operationParams.try_emplace(name, std::nullopt);
}

void Service::addOperation(const std::string& name, ParamList params, Handler&& handler)
{
    m_operationParams.try_emplace(name, std::move(params));
    m_operations.try_emplace(name, std::move(handler));
}

Variant Service::parseParams(const std::string& text)
{
    try {
        return Json::parse(text);
    } catch (const std::exception& error) {
        throw InvalidOperationException(format("Invalid parameters | error=%s", error.what()), Variant(), Operation());
    }
}

void Service::checkUnreadParams(const std::string& text, const Operation& where)
{
    // Params nested deeper than the bus takes are JSON all the same: the operation reads none of it.
    if (text.empty() || Params::isJson(text) || Json::nestsDeeperThan(text, maxParamsDepth))
        return;
    throw InvalidOperationException("Invalid parameter | parameter=params | expected=JSON text (the operation reads "
                                    "none of it) | got=" +
                                        describeValue(Variant(text)),
                                    Variant(), Operation(where));
}

std::vector<std::string> Service::operationNames() const
{
    std::vector<std::string> names;
    names.reserve(m_operations.size());
    for (const auto& [name, handler] : m_operations)
        names.push_back(name);
    return names;
}

const ParamList* Service::operationParams(const std::string& operation) const
{
    const auto found = m_operationParams.find(operation);
    return found == m_operationParams.end() || !found->second ? nullptr : &*found->second;
}

Variant Service::resultSuccess()
{
    Variant reply = Variant::makeMap();
    reply.setAt("result", Envelope::resultSuccess);
    return reply;
}

Variant Service::resultSuccess(const Variant& data)
{
    Variant reply = resultSuccess();
    reply.setAt("data", data);
    return reply;
}

Variant Service::resultSuccessJson(std::string&& json)
{
    // What made the text is gone; the text is what the reply holds from here. The envelope and a
    // value's copy of it are the reply's bytes too.
    ReplyMeter::settled(json.capacity());
    const ReplyMeter::Armed making;
    TextReply* const reply = t_textReply;
    const bool asText = reply != nullptr && reply->m_open && !reply->m_text && reply->m_depth == t_callDepth;
    if (!asText && json.size() <= KeptRoom)
        return resultSuccessJson(static_cast<const std::string&>(json));
    const std::size_t before = json.capacity();
    // In place when the text has room for its envelope (the writer leaves it for a long text).
    json.insert(0, successHead).push_back('}');
    if (json.capacity() > before)
        ReplyMeter::taken(json.capacity() - before);
    if (!asText) {
        // The value's one copy of the text, which is freed at once.
        ReplyMeter::taken(json.size());
        Variant value{std::string_view(json)};
        const std::size_t freed = json.capacity();
        std::string().swap(json);
        ReplyMeter::givenBack(freed);
        return value;
    }
    reply->m_text = std::move(json);
    return Variant();
}

Variant Service::resultSuccessJson(const std::string& json)
{
    // Written in this thread's scratch text and copied once into the value, which keeps its own
    // copy anyway: every call of a plug-in's operation answers through here.
    thread_local std::string t_text;
    t_text.reserve(json.size() + 21);
    t_text.assign("{\"result\":0,\"data\":").append(json).append("}");
    Variant reply{std::string_view(t_text)};
    if (t_text.capacity() > KeptRoom)
        std::string().swap(t_text);
    return reply;
}

} // namespace Vorn::Platform
