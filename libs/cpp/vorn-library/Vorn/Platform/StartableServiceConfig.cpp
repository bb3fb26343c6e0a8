/*
 * Turns a service's start-order constraints into one JSON object text holding its startAfter and
 * startBefore lists.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/StartableServiceConfig.h>

namespace Vorn::Platform {

std::string StartableServiceConfig::toJson() const
{
    return Json::Object().add("startAfter", startAfter).add("startBefore", startBefore).toString();
}

} // namespace Vorn::Platform
