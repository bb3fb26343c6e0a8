#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace VornPlatform::Messaging {

/// The "opcode" of a broker frame. Broker to client: message, error, reply, command. Client to
/// broker: subscribe, unsubscribe, hello, and the command answers (2 error, 3 result, 5 progress).
enum class Opcode : int32_t {
    message = 1,
    error = 2,
    reply = 3,
    command = 4,
    commandInProgress = 5,
    subscribe = 100,
    unsubscribe = 101,
    hello = 200,
};

/// The "code" of an error frame.
enum class ErrorCode : int32_t {
    authorizationFailed = 1,
    unknownTopic = 2,
    internalError = 3,
    filterSyntaxError = 4,
    unknownSubscription = 5,
};

/// {"opcode":N,"requestId":"..."|null,"data":<dataJson>}; the data is inserted as given.
std::string brokerFrame(Opcode opcode, const std::string& dataJson, const std::optional<std::string>& requestId);
/// An error frame {"code","msg"}.
std::string brokerErrorFrame(ErrorCode code, const std::string& message, const std::optional<std::string>& requestId);

} // namespace VornPlatform::Messaging
