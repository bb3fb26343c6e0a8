#pragma once

#include <VornPlatform/Messaging/Broker/ISource.h>

namespace VornPlatform::Tasks {

/// The broker topic of the task service: "TaskQueue.taskStateChanged", throttled to 500 ms and
/// merged by task id, so a window delivers only the latest state of each task. Open to everyone.
class MessagesSource : public Messaging::Broker::ISource {
public:
    static constexpr const char* topic = "TaskQueue.taskStateChanged";

    std::vector<Messaging::Broker::TopicInfo> getTopics() override;
    bool authorize(const std::string& topic, const Vorn::Variant& filter, const std::string& authToken) override;
};

} // namespace VornPlatform::Tasks
