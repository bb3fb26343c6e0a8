#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <string>

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// The commands a broker can ask of its clients.
enum class CommandType : int32_t {
    ReleaseClientSpoolingJob = 0,
};

/// The wire name of a command type; another value throws InvalidOperationException
/// "Can not convert command type to string. Unknown type.".
VORN_API std::string commandTypeToString(CommandType type);
/// The type of an exact wire name; another text throws InvalidOperationException
/// "Can not convert command type string to type. Unknown type.".
VORN_API CommandType commandTypeFromString(const std::string& name);

/// A command as it travels to a client.
struct VORN_API Command {
    CommandType type = CommandType::ReleaseClientSpoolingJob;
    /// JSON text handed to the client unchanged.
    std::string params = "null";
    /// Seconds allowed between the hand-over or a progress report and the next report.
    int64_t keepAliveTimeout = 60;
    /// Seconds allowed from the hand-over to the result.
    int64_t executionTimeout = 600;
    std::string clientId;

    /// {"type","clientId","params","keepAliveTimeout","executionTimeout"}
    std::string toJson() const;
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
