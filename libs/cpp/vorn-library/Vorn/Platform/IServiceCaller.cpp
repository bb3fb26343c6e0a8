/*
 * Gives the caller interface its destructor and its default dropped-reply call.
 */
#include <Vorn/Platform/IServiceCaller.h>

namespace Vorn::Platform {

IServiceCaller::~IServiceCaller() = default;

// call() still throws a service error here; only its returned value is discarded.
void IServiceCaller::callDroppingReply(const std::string& service, const std::string& operation,
                                       const std::string& params) const
{
    (void)call(service, operation, params);
}

} // namespace Vorn::Platform
