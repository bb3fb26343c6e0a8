#pragma once

#include <atomic>
#include <Vorn/Platform/StartableService.h>

namespace Vorn::Platform {

/// A startable service the host asks first whether it should run at all ("ConditionalStart":
/// "canStart", answered while stopped).
class VORN_API ConditionalStartableService : public StartableService {
public:
    static const char* const ConditionalStartableServiceInterface;

    ConditionalStartableService();
    ~ConditionalStartableService() override;

protected:
    /// Decides from the platform's settings; the proxy is a fresh one, the service may be stopped.
    virtual bool canStart(Proxy::DataStore::Proxy& dataStore) = 0;

    /// Set once the host has asked.
    std::atomic<bool> m_canStartAsked{false};
};

} // namespace Vorn::Platform
