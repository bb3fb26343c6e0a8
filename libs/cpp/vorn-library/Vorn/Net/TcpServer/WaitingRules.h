#pragma once

// The rules for clients that wait for a worker, and for the clients that hold one meanwhile, as
// docs/services.md states them for the RPC API, the debug HTTP API and the plug-ins' HTTP servers.
// Each constant is defined here once; the grace and the waiting limit are settings (Options).
//
// | Rule           | What the server does                                         | Set by                           |
// |----------------|--------------------------------------------------------------|----------------------------------|
// | greeting       | a protocol that speaks first is greeted as its client        | -                                |
// |                | connects, so a waiting client shows progress by its first    |                                  |
// |                | command                                                      |                                  |
// | grace          | once clients have waited this long for a worker (500 ms in   | Options::closeIdleAfterWaiting   |
// |                | the host, 1 s by default), the rules below make room for     |                                  |
// |                | them                                                         |                                  |
// | silent client  | a worker that would take a client that sent nothing within   | kFirstRequestWindow              |
// |                | its first round trip closes it instead; a greeted client     |                                  |
// |                | that never asked for anything has this long after its        |                                  |
// |                | greeting once its grace is over                              |                                  |
// | backlog        | a client that sent more than two requests (or 16 KiB) before | kLightRequests,                  |
// |                | a worker read goes back behind one that asked for less and   | kLightRequestBytes               |
// |                | waited its grace                                             |                                  |
// | fragment       | a client that sent part of its first request (16 KiB at      | kPartialOpeningBytes,            |
// |                | most) and no further step of progress for its grace gives    | kProgressBytes                   |
// |                | its turn up, as a silent one does                            |                                  |
// | idle holder    | while clients wait their grace, a client holding a worker is | Options::closeIdleAfterWaiting,  |
// |                | closed once it went the grace without progress (a request, a | kProgressBytes, kIdleRecheck     |
// |                | reply, or a step of bytes moved), one for each waiting       |                                  |
// |                | client; looked at again this often                           |                                  |
// | send patience  | a reply whose client has not taken a byte for this long      | kSendPatience                    |
// |                | waits on its client, and may be closed as an idle holder     |                                  |
// | reader credit  | a client that has shown it reads (its receive window, seen   | kSlowReaderBytesPerSecond,       |
// |                | shut, opened again) keeps its worker for as long as a reader | kReaderCredit                    |
// |                | of 8 KB/s needs for what it took, 10 s at most               |                                  |
// | unsent cap     | at most 16 KiB of replies are queued beyond what the client  | kUnsentBytesLimit                |
// |                | took in, so one that never reads is found out after little   |                                  |
// |                | work                                                         |                                  |
// | waiting limit  | beyond 1,000 waiting connections, those whose client hung up | Options::maxWaitingConnections,  |
// |                | go first, then silent ones (and stalled fragments), then the | kFirstRequestWindow,             |
// |                | oldest; the newest within their first round trip are let     | kWaitingLookedAt                 |
// |                | stay past the limit meanwhile; only the oldest few are       |                                  |
// |                | looked at                                                    |                                  |
// | answer at stop | a reply whose work the stop let finish, the "not run" lines  | kAnswerAtStopTime                |
// |                | behind it and the answer to a client that waited for a       |                                  |
// |                | worker until the stop wait this long for their client        |                                  |
// |                | altogether; a reply that would wait longer is cut            |                                  |

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Vorn::Net::TcpServer {

/// How long a client greeted after its grace has to ask for something before its connection may
/// be taken, and how long a client just accepted has to send before its silence counts: a working
/// client answers a greeting within a round trip, a silent one never does.
inline constexpr std::chrono::milliseconds kFirstRequestWindow{100};
/// How often the accept loop looks for connections to take while some have waited their grace:
/// connections go idle whenever they wait for their peer, and a greeted client answers within this.
inline constexpr std::chrono::milliseconds kIdleRecheck{20};
/// What a client may have sent before a worker reads and still count as having asked for little: a
/// request or two of the usual size, not a backlog of them. Where the protocol counts its requests,
/// also no more than two of them, however small: pipelined ones are a backlog whatever their bytes.
inline constexpr int kLightRequestBytes = 16 * 1024;
inline constexpr int kLightRequests = 2;
/// A first request cut short beyond this is a large one on its way (an upload whose bytes wait in
/// the receive buffer, which may be full), not a client holding its place with a fragment.
inline constexpr int kPartialOpeningBytes = 16 * 1024;
/// Bytes a transfer moves that count as a step of progress: small enough that a transfer of a few
/// hundred bytes a second keeps its worker, big enough that a byte a second does not.
inline constexpr std::size_t kProgressBytes = 512;
/// Connections waiting for a worker beyond the limit: how many of the oldest are looked at for one
/// whose client has sent nothing (a socket call each), so a flood of accepts stays cheap.
inline constexpr std::size_t kWaitingLookedAt = 64;
/// How long a reply's send waits for the client to take bytes before the connection counts as
/// waiting on its client (and may be closed to make room for waiting ones).
inline constexpr std::chrono::milliseconds kSendPatience{1000};
/// The slowest reader a reply's send waits out between two steps of its receive window, and the
/// most it waits: a client that has shown it reads and takes a large reply at 16 KB/s is not taken
/// for waiting ones; one that stops reading after taking a lot holds its worker at most this long.
inline constexpr int64_t kSlowReaderBytesPerSecond = 8 * 1024;
inline constexpr std::chrono::seconds kReaderCredit{10};
/// Replies the system keeps queued for a client beyond what it has taken in. A client that never
/// reads then blocks the server's sends after a little work instead of after megabytes of it (the
/// send buffer grows that far on a fast link), so it is found out, and made room of, early.
inline constexpr int kUnsentBytesLimit = 16 * 1024;
/// What the answers a connection sends once the server stops may wait for their client: a reply
/// whose work the stop let finish, the "not run" lines behind it, and the answer to a client that
/// waited for a worker until the stop. A client that does not read them does not hold the stop.
inline constexpr std::chrono::seconds kAnswerAtStopTime{2};

} // namespace Vorn::Net::TcpServer
