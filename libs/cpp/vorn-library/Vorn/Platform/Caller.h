#pragma once

#include <Vorn/Export.h>

#include <cstdint>

namespace Vorn::Platform {

/// Who a service call comes from, as the bus's budgets tell callers apart: the host's process
/// itself (the host's own work and the plug-ins in it), one of the host's own worker processes (its
/// PHP workers calling back through the RPC API), or one API client (a connection of the RPC API, a
/// request of the debug HTTP API, a WebSocket client of the broker, by a number no other client
/// has).
///
/// A thread calls as the host's process unless told otherwise: a plug-in's own threads do. The
/// threads the host starts for its pools are told otherwise (startThreadAs(unknown())): a call one
/// of them makes for nobody in particular counts as an API client, so that a path that forgot its
/// caller is bounded by a client's part, never by the whole.
struct VORN_API Caller {
    enum class Kind { InProcess, HostWorker, ApiClient };
    Kind kind = Kind::InProcess;
    uint64_t id = 0;

    /// The host's process: its own work (which says so with a CallerScope where it runs on a
    /// thread of the host's pools) and a plug-in's own threads.
    static Caller inProcess() { return {}; }
    static Caller hostWorker() { return {Kind::HostWorker, 0}; }
    /// A client number no other API client had since the process started.
    static Caller newApiClient();
    /// Nobody in particular: what a thread of the host's pools calls as while no CallerScope names
    /// its caller. One API client, by a number newApiClient() never gives.
    static Caller unknown() { return {Kind::ApiClient, 0}; }

    /// The caller of the call running on this thread.
    static Caller current();
    /// Makes `caller` what the calling thread calls as wherever no CallerScope says otherwise; for
    /// a thread's preparation, before it runs anything. A scope ending restores it.
    static void startThreadAs(Caller caller);

    bool operator==(const Caller& other) const { return kind == other.kind && id == other.id; }
};

/// Makes `caller` the calling thread's caller until its end, then the one before it again: what a
/// call runs on behalf of, as far as the calls it makes in turn (events it raises, handlers it runs).
class VORN_API CallerScope {
public:
    explicit CallerScope(Caller caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    Caller m_previous;
};

} // namespace Vorn::Platform
