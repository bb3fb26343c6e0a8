#pragma once

#include <VornPlatform/Platform/BootStep.h>

namespace VornPlatform {

/// "Events": registers the factory of the event manager; its first lookup creates it.
class BootStepEvents : public BootStep {
public:
    BootStepEvents() : BootStep("Events") {}
    void start() override;
    void stop() override {}
};

} // namespace VornPlatform
