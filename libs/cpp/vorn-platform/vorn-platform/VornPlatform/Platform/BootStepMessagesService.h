#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace VornPlatform::Messaging::Broker::Service {
class Service;
}

namespace VornPlatform {

/// "Messages Service": starts the built-in "Messages" service once the plug-ins are registered,
/// so that the message sources they offer are found, and stops it first at shutdown.
class BootStepMessagesService : public BootStep {
public:
    BootStepMessagesService() : BootStep("Messages Service") {}
    ~BootStepMessagesService() override;
    void start() override;
    void stop() override;

private:
    std::shared_ptr<Messaging::Broker::Service::Service> m_service;
};

} // namespace VornPlatform
