#pragma once

#include <Vorn/Async/Threads/Manager.h>

namespace VornPlatform {

/// The options of a pool of the host's own threads (the process-wide pool the task queues, servers
/// and connections run on; the HTTP hand-offs' pool): each thread is prepared by
/// prepareHostThread() before its first item.
Vorn::Async::Threads::Options hostThreadOptions();

/// Tells the calling thread, one the host starts, that it calls as nobody in particular
/// (Vorn::Platform::Caller::unknown(), one API client) wherever no CallerScope of its work names the
/// caller. What runs there says whom it runs for: a connection its client, a kept call its owner,
/// the host's own work (the boot, the stop, the log writer) the host. A path that forgot is bounded
/// by a client's part, never by the whole. Every thread the host starts is told, before it runs
/// anything, this or whom it serves: a thread never told is a plug-in's own, whose calls into the
/// host are the plug-in's.
void prepareHostThread();

} // namespace VornPlatform
