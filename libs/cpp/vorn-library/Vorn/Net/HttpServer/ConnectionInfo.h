#pragma once

#include <cstdint>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net::HttpServer {

/// Facts about the client connection of a request; the names are also its JSON keys.
struct ConnectionInfo {
    int32_t serverPort = 0;               ///< the local port the connection came in on
    bool secure = false;                  ///< TLS from the first byte
    int32_t clientPort = 0;               ///< the peer's port
    Vorn::Net::IpAddress clientIpAddress; ///< the peer, or the client a trusted proxy forwarded
};

} // namespace Vorn::Net::HttpServer
