#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <string>

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// How a command ended: the client's own answer (ok, error, unrecoverableError) or the broker's
/// verdict (timeout, connectionLost, stop, notDelivered, notSupported).
struct VORN_API CommandResult {
    enum Value : int32_t {
        Ok = 0,
        Error = 1,
        UnrecoverableError = 2,
        Timeout = 3,
        ConnectionLost = 4,
        Stop = 5,
        NotDelivered = 6,
        NotSupported = 7,
    };

    int32_t value = Ok;
    Vorn::Variant data;

    /// The value's name; a value outside the table throws InvalidOperationException
    /// "Can not convert command result value to string. Unknown value.".
    static std::string valueToString(int32_t value);
    /// {"value": name, "data"}
    std::string toJson() const;
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
