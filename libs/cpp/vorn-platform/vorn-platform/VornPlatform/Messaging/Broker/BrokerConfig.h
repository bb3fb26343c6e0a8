#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// The broker's settings, filled by the boot; the "Messages" service and the WebSocket server
/// each keep a copy.
struct BrokerConfig {
    /// Admit only loopback peers owned by this program's user or root; listen on loopback only.
    bool localhostOnly = true;
    /// 0: a free port is chosen at start.
    int32_t port = 0;
    int64_t maxPayloadLength = 102400;
    /// Seconds; 0 for none.
    int64_t idleTimeout = 0;
    int64_t spareInterval = 1000;
    std::string taskQueue = "platform/services";
    bool sendPingsAutomatically = true;
    std::string scheme = "ws";
    std::string path = "/platform/messages";
    std::string discoveryName = "platform.messages";
    std::string version;
    /// Origins a browser may connect from; an upgrade carrying any other Origin is refused.
    std::vector<std::string> allowedOrigins;
    /// A client that leaves more than `slowClientBytes` untaken (bytes its socket refused) for
    /// longer than `slowClientGrace` milliseconds without a pause, taking no more than
    /// `slowClientBytes` meanwhile, is too slow and is closed. A burst that a reading client takes
    /// within the grace period is never cut, nor a long one a client reads on through.
    int64_t slowClientBytes = 65536;
    int64_t slowClientGrace = 10000;
    /// Untaken bytes beyond which a client is closed at once, whatever the time: bounds the memory
    /// one client can hold.
    int64_t slowClientMaxBytes = 16 * 1024 * 1024;
    /// Untaken bytes of all clients together beyond which the client holding most is closed at
    /// once: bounds the memory many clients that do not read can hold, while those that read are
    /// served on.
    int64_t maxUntakenBytes = 64 * 1024 * 1024;
};

} // namespace VornPlatform::Messaging::Broker
