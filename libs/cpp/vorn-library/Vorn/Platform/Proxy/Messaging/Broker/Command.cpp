/*
 * Maps command types to their wire names and back, and writes a command as JSON for a client.
 */
#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Command.h>

namespace Vorn::Platform::Proxy::Messaging::Broker {

namespace {
constexpr const char* releaseClientSpoolingJobName = "vorn.releaseClientSpoolingJob";
}

std::string commandTypeToString(CommandType type)
{
    if (type == CommandType::ReleaseClientSpoolingJob) {
        return releaseClientSpoolingJobName;
    }
    throw Vorn::InvalidOperationException("Can not convert command type to string. Unknown type.");
}

CommandType commandTypeFromString(const std::string& name)
{
    // The comparison is exact and case-sensitive, so a name that differs only in letter case is
    // refused.
    if (name == releaseClientSpoolingJobName) {
        return CommandType::ReleaseClientSpoolingJob;
    }
    throw Vorn::InvalidOperationException("Can not convert command type string to type. Unknown type.");
}

std::string Command::toJson() const
{
    // params is inserted as raw JSON rather than quoted as a text, so it must already be JSON; the
    // default "null" writes a JSON null. An unknown type throws here before any text is produced.
    return Vorn::Json::Object()
        .add("type", commandTypeToString(type))
        .add("clientId", clientId)
        .addJson("params", params)
        .add("keepAliveTimeout", static_cast<long long>(keepAliveTimeout))
        .add("executionTimeout", static_cast<long long>(executionTimeout))
        .toJson();
}

} // namespace Vorn::Platform::Proxy::Messaging::Broker
