/*
 * Builds the not-started service error, naming the service reference, with no data and an empty
 * operation.
 */
#include <Vorn/Platform/NotStartedException.h>

namespace Vorn::Platform {

NotStartedException::NotStartedException(const std::string& reference)
    : ServiceException("serviceNotStarted", "Service is not started | reference=" + reference, Variant(), Operation())
{
}

NotStartedException::~NotStartedException() = default;

} // namespace Vorn::Platform
