#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn {
class ServiceLocator;
}

namespace Vorn::Platform {

class IServiceCaller;

/// What a service reaches of the plug-in that holds it.
class VORN_API IPlugin {
public:
    virtual ~IPlugin();
    virtual IServiceCaller& serviceCaller() = 0;
    virtual ServiceLocator& serviceLocator() = 0;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
};

} // namespace Vorn::Platform
