#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/StartableService.h>

#include <string>

namespace Sample {

/// "SampleState", a startable service: once the host starts it, it listens for "DataStore.change",
/// writes "sample.startedAt" through a transaction of the platform's data store, and logs each
/// change event it hears.
class SharedStateService : public Vorn::Platform::StartableService {
public:
    SharedStateService();

private:
    void onStartService() override;
    void onStopService() override;
    void log(const std::string& message);

    Vorn::Events::Connection m_changes;
};

} // namespace Sample
