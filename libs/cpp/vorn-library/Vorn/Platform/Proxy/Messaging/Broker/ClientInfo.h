#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <optional>
#include <string>
#include <vector>

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// What a broker client tells about itself in its hello.
struct VORN_API ClientInfo {
    std::string clientId;
    std::string clientVersion;
    std::optional<std::string> clientName;
    std::vector<std::string> supportedCommands;
    Vorn::Variant additionalInfo;

    /// {"clientId","clientVersion","clientName" (null when absent),"supportedCommands","additionalInfo"}
    std::string toJson() const;
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
