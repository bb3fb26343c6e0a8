/*
 * Asks one bus service, by reference, for the topics it offers and whether a client may subscribe,
 * translating between the broker's types and the JSON that the calls take and return.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/VariantIterator.h>
#include <VornPlatform/Messaging/Broker/Service/SourceProxy.h>

namespace VornPlatform::Messaging::Broker::Service {

SourceProxy::SourceProxy(Vorn::Platform::IServiceCaller& caller, std::string reference)
    : m_caller(caller), m_reference(std::move(reference))
{
}

std::vector<TopicInfo> SourceProxy::getTopics()
{
    const Vorn::Variant reply = m_caller.call(m_reference, "getTopics", "{}");
    std::vector<TopicInfo> topics;
    // Each reply element gives a topic's name and throttling; the third field is left empty.
    for (const auto& element : reply) {
        const Vorn::Variant& topic = element.value();
        topics.push_back(
            TopicInfo{static_cast<std::string>(topic["name"]), static_cast<int64_t>(topic["throttling"]), {}});
    }
    return topics;
}

bool SourceProxy::authorize(const std::string& topic, const Vorn::Variant& filter, const std::string& authToken)
{
    const std::string params =
        Vorn::Json::Object().add("topic", topic).add("filter", filter).add("authenticationToken", authToken).toJson();
    // Sends topic, filter and authenticationToken; the reply is read as a boolean.
    return static_cast<bool>(m_caller.call(m_reference, "authorize", params));
}

} // namespace VornPlatform::Messaging::Broker::Service
