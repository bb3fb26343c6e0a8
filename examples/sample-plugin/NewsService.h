#pragma once

#include <Vorn/Platform/Proxy/Messaging/Broker/IMessagesSource.h>
#include <Vorn/Platform/Service.h>

namespace Sample {

/// A message source: declares the broker topic "sample.ticks" and lets everybody subscribe.
class NewsService : public Vorn::Platform::Service, public Vorn::Platform::Proxy::Messaging::Broker::IMessagesSource {
public:
    static constexpr const char* topic = "sample.ticks";

    NewsService();
    std::string getTopics() override;
    std::string authorize(const Vorn::Variant& params) override;
};

} // namespace Sample
