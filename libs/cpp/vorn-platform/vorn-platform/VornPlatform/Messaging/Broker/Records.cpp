/*
 * Builds and caches text keys derived from subscriptions and messages: a subscription's history
 * key, a message's params JSON held in one shared string, and a merge key taken from the topic's
 * key parameters or from the whole JSON.
 */
#include <VornPlatform/Messaging/Broker/Records.h>

namespace VornPlatform::Messaging::Broker {

const std::string& Subscription::historyKey()
{
    // The key always contains "|", so an empty string only means it has not been built yet.
    if (m_historyKey.empty()) {
        m_historyKey = topic->info.name + "|" + filterToText(filter);
    }
    return m_historyKey;
}

const std::string& Message::paramsJson()
{
    return *sharedParamsJson();
}

const std::shared_ptr<const std::string>& Message::sharedParamsJson()
{
    if (!m_paramsJson) {
        m_paramsJson = std::make_shared<const std::string>(params.toJson());
    }
    return m_paramsJson;
}

const std::string& Message::mergeKey()
{
    if (m_mergeKey.empty()) {
        std::string key = topic->info.name + "|";
        if (topic->info.keyParams.empty()) {
            key += paramsJson();
        } else {
            for (const std::string& name : topic->info.keyParams) {
                // Params that are not a map give null for every key parameter; keyParams {"id"}
                // with params {"id":3} on topic t gives "t|3|".
                const Vorn::Variant* value = params.isMap() ? params.find(name) : nullptr;
                key += value ? value->toJson() : std::string("null");
                key += '|';
            }
        }
        m_mergeKey = std::move(key);
    }
    return m_mergeKey;
}

} // namespace VornPlatform::Messaging::Broker
