/*
 * Offers one broker topic, throttled to 500 ms and merged by its "id" field. authorize accepts
 * every subscriber whatever the topic, filter or token.
 */
#include <VornPlatform/Tasks/MessagesSource.h>

namespace VornPlatform::Tasks {

std::vector<Messaging::Broker::TopicInfo> MessagesSource::getTopics()
{
    return {Messaging::Broker::TopicInfo{topic, 500, {"id"}}};
}

bool MessagesSource::authorize(const std::string&, const Vorn::Variant&, const std::string&)
{
    return true;
}

} // namespace VornPlatform::Tasks
