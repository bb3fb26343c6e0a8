#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/StartableServiceConfig.h>

namespace Vorn::Platform {

/// A service the host starts and stops in dependency order ("Startable2").
class VORN_API IStartable2 {
public:
    static const char* const name;

    virtual ~IStartable2();
    virtual void startService() = 0;
    virtual void stopService() = 0;
    virtual StartableServiceConfig getServiceConfig() = 0;
};

} // namespace Vorn::Platform
