/*
 * Writes an operation's address as one JSON object.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/Operation.h>

namespace Vorn::Platform {

std::string Operation::toJson() const
{
    // The params text is inserted unescaped; an empty one becomes null, so the output still
    // parses.
    return Json::Object()
        .add("service", service)
        .add("operation", operation)
        .addJson("params", params.empty() ? Json::_encodedNull : params)
        .toString();
}

} // namespace Vorn::Platform
