#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/StartableService.h>

#include <string>
#include <unordered_set>

namespace Sample {

/// "SampleState", a startable service: once the host starts it, it listens for "DataStore.change",
/// writes "sample.startedAt" through a transaction of the platform's data store, and logs each
/// change event it hears: how many keys changed and the first few of them.
class SharedStateService : public Vorn::Platform::StartableService {
public:
    SharedStateService();

private:
    void onStartService() override;
    void onStopService() override;
    void log(const std::string& message);
    /// "keys=N | first=[...]": the number of keys and at most three of them, each at most 64 bytes.
    static std::string changeSummary(const std::unordered_set<std::string>& keys);

    Vorn::Events::Connection m_changes;
};

} // namespace Sample
