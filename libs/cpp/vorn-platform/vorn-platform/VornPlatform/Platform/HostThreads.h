#pragma once

#include <Vorn/Async/Threads/Manager.h>

namespace VornPlatform {

/// The options of a pool of the host's own threads (the process-wide pool the task queues, servers
/// and connections run on; the HTTP hand-offs' pool): each thread serves nobody in particular
/// (Vorn::Platform::Caller::unknown(), one API client) wherever no CallerScope of its work names the
/// caller. What runs there says whom it runs for: a connection its client, a kept call its owner,
/// the host's own work (the boot, the stop) the host. A path that forgot is bounded by a client's
/// part, never by the whole.
///
/// Every thread the host starts says whom it serves as it starts (Vorn::System::LibraryThread):
/// the host's own work (its stop, its log writers) the host, every other nobody in particular.
Vorn::Async::Threads::Options hostThreadOptions();

} // namespace VornPlatform
