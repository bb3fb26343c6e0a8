#pragma once

#include <Vorn/Variant.h>
#include <VornPlatform/Messaging/Broker/Records.h>

#include <string>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// Declares topics and decides who may subscribe to them.
class ISource {
public:
    virtual ~ISource() = default;
    virtual std::vector<TopicInfo> getTopics() = 0;
    virtual bool authorize(const std::string& topic, const Vorn::Variant& filter, const std::string& authToken) = 0;
};

} // namespace VornPlatform::Messaging::Broker
