#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <optional>

namespace Vorn::Net::Socket {

/// What the system tells of a TCP socket's way out: the bytes it keeps unsent and the receive
/// window the peer last offered. A peer that reads opens its window again after it was shut; one
/// that does not leaves it shut, so bytes that leave after it was seen shut show the peer read.
struct SendQueueReport {
    uint32_t unsent = 0;
    uint32_t peerWindow = 0;
    /// Every byte the peer has acknowledged since the connection began: it grows while the peer
    /// reads (or has room to receive), and stands still once a peer that does not read is full.
    uint64_t acknowledged = 0;

    /// Bytes wait and the peer takes none.
    bool peerShut() const { return unsent > 0 && peerWindow == 0; }
};

/// The report of the connected TCP socket `descriptor`; empty where it is gone or the system does
/// not tell (a window of 0 would then read as shut).
VORN_API std::optional<SendQueueReport> sendQueueReport(int descriptor);

} // namespace Vorn::Net::Socket
