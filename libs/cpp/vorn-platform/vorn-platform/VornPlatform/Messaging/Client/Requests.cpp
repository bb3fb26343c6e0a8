/*
 * Builds the JSON texts that describe client requests in logs and the frames the client sends to a
 * broker, and reads and checks the frames a broker sends back. Frame::parse checks the outer keys
 * and keeps `data` as it came. MessageData::read, subscriptionId and errorMessage then check the
 * data's shape for the frame's kind. Every refusal goes through `refuse`, which throws
 * Vorn::GenericException naming the frame (Frame::name, or "unknown" before the opcode is read),
 * the key, and the expected and found JSON types. Outgoing frames use opcodes 100, 101 and 200,
 * each with an empty requestId.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Messaging/Client/Requests.h>

#include <cstdint>
#include <limits>

namespace VornPlatform::Messaging::Client {

std::string Callback::toJson() const
{
    // Only service and operation are written, not the owning caller; operator== likewise ignores
    // who subscribed.
    return Vorn::Json::Object().add("service", call.service()).add("operation", call.operation()).toJson();
}

bool Subscription::operator==(const Subscription& other) const
{
    // The size check comes first so that indexing `other.filters[i]` below stays in range;
    // conditions are compared position by position, so the same conditions in another order are
    // unequal.
    if (topic != other.topic || filters.size() != other.filters.size()) {
        return false;
    }
    for (size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].param != other.filters[i].param || filters[i].op != other.filters[i].op ||
            !(filters[i].value == other.filters[i].value)) {
            return false;
        }
    }
    return true;
}

std::string Subscription::toJson() const
{
    return Vorn::Json::Object().add("topic", topic).addJson("filters", filterToText(filters)).toJson();
}

size_t SubscriptionHash::operator()(const Subscription& subscription) const
{
    // 64-bit FNV-1a of the JSON text.
    uint64_t hash = 14695981039346656037ULL;
    // Hashes the text toJson writes: each byte is XORed in, then the hash is multiplied by the
    // prime. An empty text would leave the starting basis unchanged.
    for (const unsigned char c : subscription.toJson()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    // Where size_t has 32 bits, only the low 32 bits of the hash are kept.
    return static_cast<size_t>(hash);
}

bool HelloData::operator==(const HelloData& other) const
{
    return clientId == other.clientId && clientVersion == other.clientVersion && clientName == other.clientName &&
           supportedCommands == other.supportedCommands && additionalInfo == other.additionalInfo;
}

std::string HelloData::toJson() const
{
    return Vorn::Json::Object()
        .add("clientId", clientId)
        .add("clientVersion", clientVersion)
        .add("clientName", clientName)
        .add("supportedCommands", supportedCommands)
        .add("additionalInfo", additionalInfo)
        .toJson();
}

namespace {

/// What a key of a broker's frame must hold.
enum class Needs { Any, Integer, Text, TextOrNull, Object };

const char* needsName(Needs needs)
{
    // Gives the "expected=" word of an error; Needs::Any never reaches an error, because holds
    // accepts every value for it.
    switch (needs) {
    case Needs::Integer:
        return "integer";
    case Needs::Text:
        return "string";
    case Needs::TextOrNull:
        return "string or null";
    case Needs::Object:
        return "object";
    case Needs::Any:
        break;
    }
    return "any value";
}

/// The JSON type of a value, as an error names what it found.
const char* jsonTypeOf(const Vorn::Variant& value)
{
    if (value.isNull()) {
        return "null";
    }
    // isInteger is asked before the switch, so a value it accepts is reported as "integer"
    // whatever case type() would take.
    if (value.isInteger()) {
        return "integer";
    }
    switch (value.type()) {
    case Vorn::Variant::Type::Bool:
        return "boolean";
    case Vorn::Variant::Type::Float:
    case Vorn::Variant::Type::Double:
        return "number";
    case Vorn::Variant::Type::String:
        return "string";
    case Vorn::Variant::Type::Map:
        return "object";
    case Vorn::Variant::Type::Vector:
        return "array";
    default:
        return "other";
    }
}

bool holds(const Vorn::Variant& value, Needs needs)
{
    // TextOrNull accepts a JSON null as well as a string; Any accepts everything, null included.
    switch (needs) {
    case Needs::Integer:
        return value.isInteger();
    case Needs::Text:
        return value.isString();
    case Needs::TextOrNull:
        return value.isString() || value.isNull();
    case Needs::Object:
        return value.isMap();
    case Needs::Any:
        break;
    }
    return true;
}

/// "Broker frame refused: SENTENCE | frame=FRAME | DETAILS".
[[noreturn]] void refuse(const std::string& frame, const char* sentence, const std::string& details)
{
    // Callers in this file pass only key names, type names and frame names as details, plus the
    // JSON reader's error text.
    throw Vorn::GenericException("Broker frame refused: " + std::string(sentence) + " | frame=" + frame + " | " +
                                 details);
}

constexpr const char* kMissing = "a key it needs is missing";
constexpr const char* kOtherType = "a key holds another type than it needs";

/// The member `key` of `object` (the frame, or its data when `path` is "data."), which a frame
/// named `frame` must have, holding `needs`.
const Vorn::Variant& needed(const Vorn::Variant& object, const std::string& key, Needs needs, const std::string& frame,
                            const char* path = "")
{
    // A missing key and a key holding null differ: find gives nullptr only when the key is absent,
    // while a present null goes on to `holds`.
    const Vorn::Variant* member = object.find(key);
    if (member == nullptr) {
        refuse(frame, kMissing, Vorn::format("key=%s%s", path, key.c_str()));
    }
    if (!holds(*member, needs)) {
        refuse(
            frame, kOtherType,
            Vorn::format("key=%s%s | expected=%s | got=%s", path, key.c_str(), needsName(needs), jsonTypeOf(*member)));
    }
    return *member;
}

/// The frame's data, which must be an object for the keys read from it.
const Vorn::Variant& dataObject(const Frame& frame)
{
    if (!frame.data.isMap()) {
        refuse(frame.name(), kOtherType, Vorn::format("key=data | expected=object | got=%s", jsonTypeOf(frame.data)));
    }
    return frame.data;
}

} // namespace

Frame Frame::parse(const std::string& text)
{
    Vorn::Variant value;
    try {
        // Any reader exception is turned into the same refusal, so every failure to read a broker
        // frame reaches the connection as one exception type.
        value = Vorn::Json::parse(text);
    } catch (const std::exception& error) {
        // The reader's text names the place and the byte's number, not the bytes.
        refuse("unknown", "it is not JSON", Vorn::format("error=%s", error.what()));
    }
    if (!value.isMap()) {
        refuse("unknown", "it is no JSON object", Vorn::format("got=%s", jsonTypeOf(value)));
    }
    Frame frame;
    const auto opcode = static_cast<int64_t>(needed(value, "opcode", Needs::Integer, "unknown"));
    // The range is checked before narrowing: an opcode of 4294967296 fits in int64_t but is
    // refused here, rather than wrapping in the cast below.
    if (opcode < std::numeric_limits<int32_t>::min() || opcode > std::numeric_limits<int32_t>::max()) {
        refuse("unknown", "a key holds a number out of its range", "key=opcode | expected=integer of 32 bits");
    }
    frame.opcode = static_cast<int32_t>(opcode);
    // Computed once, after the opcode is set, so later refusals name the frame's kind.
    const std::string name = frame.name();
    // Only presence is checked here; each reader checks the data's shape for its kind.
    frame.data = needed(value, "data", Needs::Any, name);
    const Vorn::Variant& requestId = needed(value, "requestId", Needs::TextOrNull, name);
    // A null requestId leaves the field empty, so null and "" read alike.
    if (requestId.isString()) {
        frame.requestId = std::string(requestId.string());
    }
    return frame;
}

std::string Frame::name() const
{
    switch (opcode) {
    case 1:
        return "message (opcode 1)";
    case 2:
        return "error (opcode 2)";
    case 3:
        return "reply (opcode 3)";
    case 4:
        return "command (opcode 4)";
    default:
        return "opcode " + std::to_string(opcode);
    }
}

int64_t Frame::subscriptionId() const
{
    // A subscribe reply carries the id as `data` itself, not as a member of an object.
    if (!data.isInteger()) {
        refuse(name(), kOtherType,
               Vorn::format("key=data | expected=integer (the subscription's id) | got=%s", jsonTypeOf(data)));
    }
    return static_cast<int64_t>(data);
}

std::string Frame::errorMessage() const
{
    // dataObject runs first, so data that is not an object is refused even when "msg" is absent. A
    // present "msg" must be a string: {"msg":5} is refused with expected=string and got=integer.
    const Vorn::Variant* message = dataObject(*this).find("msg");
    if (message == nullptr || message->isNull()) {
        return {};
    }
    return static_cast<std::string>(needed(data, "msg", Needs::Text, name(), "data."));
}

MessageData MessageData::read(const Frame& frame)
{
    const Vorn::Variant& data = dataObject(frame);
    const std::string name = frame.name();
    MessageData message;
    // The "data." path makes errors name keys as "data.id" and the like.
    message.id = static_cast<int64_t>(needed(data, "id", Needs::Integer, name, "data."));
    message.subscriptionId = static_cast<int64_t>(needed(data, "subscriptionId", Needs::Integer, name, "data."));
    message.topic = static_cast<std::string>(needed(data, "topic", Needs::Text, name, "data."));
    // `params` may be any value; it is kept as JSON text, not as a Variant.
    message.params = needed(data, "params", Needs::Any, name, "data.").toJson();
    return message;
}

std::string Frame::toText() const
{
    // requestId is always written as a string, even when empty; parse reads "" back as "".
    return Vorn::Json::Object().add("opcode", opcode).add("data", data).add("requestId", requestId).toJson();
}

std::string SubscribeRequest::toJson() const
{
    Vorn::Json::Object json;
    json.add("type", "subscribe").addJson("callback", callback.toJson()).addJson("subscription", subscription.toJson());
    // The log description writes an explicit null when there is no id, whereas toFrame omits
    // "lastMsgId" altogether.
    if (lastMessageId) {
        json.add("lastMessageId", static_cast<long long>(*lastMessageId));
    } else {
        json.addJson("lastMessageId", "null");
    }
    return json.toJson();
}

Frame SubscribeRequest::toFrame() const
{
    Vorn::Json::Object data;
    // The filter is inserted as ready-made JSON text from filterToText, not as a string value.
    data.add("authToken", "").add("topic", subscription.topic).addJson("filter", filterToText(subscription.filters));
    if (lastMessageId) {
        data.add("lastMsgId", static_cast<long long>(*lastMessageId));
    }
    // The object is written as text, then parsed back, so that `data` holds a Variant map like a
    // frame read from the broker.
    return Frame{100, Vorn::Json::parse(data.toJson()), ""};
}

std::string UnsubscribeRequest::toJson() const
{
    return Vorn::Json::Object()
        .add("type", "unsubscribe")
        .addJson("callback", callback.toJson())
        .addJson("subscription", subscription.toJson())
        .toJson();
}

Frame UnsubscribeRequest::toFrame(int64_t subscriptionId)
{
    Vorn::Variant data = Vorn::Variant::makeMap();
    // Only the broker's id is sent; the unsubscribe's callback and subscription stay out of the
    // frame.
    data.setAt("id", static_cast<long long>(subscriptionId));
    return Frame{101, std::move(data), ""};
}

std::string HelloRequest::toJson() const
{
    return Vorn::Json::Object().add("type", "hello").addJson("hello", hello.toJson()).toJson();
}

Frame HelloRequest::toFrame() const
{
    const std::string data = Vorn::Json::Object()
                                 .add("authToken", "")
                                 .add("clientId", hello.clientId)
                                 .add("clientVersion", hello.clientVersion)
                                 .add("clientName", hello.clientName)
                                 .add("supportedCommands", hello.supportedCommands)
                                 .add("additionalInfo", hello.additionalInfo)
                                 .toJson();
    // Built like the subscribe frame: the text is parsed back into a Variant, with opcode 200 and
    // no requestId.
    return Frame{200, Vorn::Json::parse(data), ""};
}

} // namespace VornPlatform::Messaging::Client
