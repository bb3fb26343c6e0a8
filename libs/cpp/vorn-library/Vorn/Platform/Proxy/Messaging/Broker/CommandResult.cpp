/*
 * Names a command result value from a fixed table and writes the result as a JSON object of that
 * name and its data.
 */
#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/CommandResult.h>

#include <array>

namespace Vorn::Platform::Proxy::Messaging::Broker {

std::string CommandResult::valueToString(int32_t value)
{
    static constexpr std::array<const char*, 8> names = {
        "ok", "error", "unrecoverableError", "timeout", "connectionLost", "stop", "notDelivered", "notSupported"};
    // The table index is the enum's number, so 3 gives "timeout"; negative values and values of 8
    // or more throw, and toJson throws with them.
    if (value < 0 || value >= static_cast<int32_t>(names.size())) {
        throw Vorn::InvalidOperationException("Can not convert command result value to string. Unknown value.");
    }
    return names[static_cast<size_t>(value)];
}

std::string CommandResult::toJson() const
{
    return Vorn::Json::Object().add("value", valueToString(value)).add("data", data).toJson();
}

} // namespace Vorn::Platform::Proxy::Messaging::Broker
