#pragma once

#include <VornPlatform/Messaging/Broker/ISource.h>

#include <string>

namespace Vorn::Platform {
class IServiceCaller;
}

namespace VornPlatform::Messaging::Broker::Service {

/// A plug-in service with the interface "MessagesSource" as a source of the broker core: each
/// call is one service-bus call of "getTopics" or "authorize".
class SourceProxy : public ISource {
public:
    SourceProxy(Vorn::Platform::IServiceCaller& caller, std::string reference);

    /// [{"name","throttling"}] as topics without key parameters.
    std::vector<TopicInfo> getTopics() override;
    bool authorize(const std::string& topic, const Vorn::Variant& filter, const std::string& authToken) override;

    const std::string& reference() const { return m_reference; }

private:
    Vorn::Platform::IServiceCaller& m_caller;
    std::string m_reference;
};

} // namespace VornPlatform::Messaging::Broker::Service
