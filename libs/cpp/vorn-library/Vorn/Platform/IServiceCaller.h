#pragma once

#include <string>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform {

/// Calls an operation of any service on the bus. The call runs synchronously on the calling
/// thread; the result is the reply's payload ("data"), a service error is thrown as
/// ServiceException.
class VORN_API IServiceCaller {
public:
    virtual ~IServiceCaller();
    virtual Variant call(const std::string& service, const std::string& operation, const std::string& params) const = 0;
    /// The same call for a caller that drops its reply (an event's handler): a service error is
    /// thrown as call() throws it, the reply is otherwise not read into a value. By default call()'s
    /// value, dropped.
    virtual void callDroppingReply(const std::string& service, const std::string& operation,
                                   const std::string& params) const;
};

} // namespace Vorn::Platform
