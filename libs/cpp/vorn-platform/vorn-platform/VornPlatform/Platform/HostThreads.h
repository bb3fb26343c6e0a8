#pragma once

#include <Vorn/Async/Threads/Manager.h>

namespace VornPlatform {

/// The options of a pool of the host's own threads (the process-wide pool the task queues, servers
/// and connections run on; the HTTP hand-offs' pool): each thread starts as a caller nobody in
/// particular (Vorn::Platform::Caller::unknown()), which counts as an API client, and falls back to
/// it whenever no CallerScope of its work names the caller. What runs there says whom it runs for:
/// a connection its client, a kept call its owner, the host's own work the host. A path that forgot
/// is bounded by a client's part, never by the whole. A plug-in's own threads are not the host's:
/// they call as the host's process.
Vorn::Async::Threads::Options hostThreadOptions();

} // namespace VornPlatform
