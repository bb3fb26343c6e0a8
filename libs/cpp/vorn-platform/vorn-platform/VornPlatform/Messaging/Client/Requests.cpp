#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Messaging/Client/Requests.h>

namespace VornPlatform::Messaging::Client {

std::string Callback::toJson() const
{
    return Vorn::Json::Object().add("service", call.service()).add("operation", call.operation()).toJson();
}

bool Subscription::operator==(const Subscription& other) const
{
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
    for (const unsigned char c : subscription.toJson()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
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

Frame Frame::parse(const std::string& text)
{
    const Vorn::Variant value = Vorn::Json::parse(text);
    Frame frame;
    frame.opcode = static_cast<int>(value["opcode"]);
    frame.data = value["data"];
    frame.requestId = static_cast<std::string>(value["requestId"]);
    return frame;
}

std::string Frame::toText() const
{
    return Vorn::Json::Object().add("opcode", opcode).add("data", data).add("requestId", requestId).toJson();
}

std::string SubscribeRequest::toJson() const
{
    Vorn::Json::Object json;
    json.add("type", "subscribe").addJson("callback", callback.toJson()).addJson("subscription", subscription.toJson());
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
    data.add("authToken", "").add("topic", subscription.topic).addJson("filter", filterToText(subscription.filters));
    if (lastMessageId) {
        data.add("lastMsgId", static_cast<long long>(*lastMessageId));
    }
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
    return Frame{200, Vorn::Json::parse(data), ""};
}

} // namespace VornPlatform::Messaging::Client
