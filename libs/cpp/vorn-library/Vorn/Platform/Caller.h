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
/// A caller nobody filled in (`Caller{}`) is nobody in particular, and so is what a thread calls as
/// while nothing told it otherwise: a call that forgot whom it runs for is bounded by a client's
/// part, never by the whole. The host's process is only ever named (inProcess()): the boot and the
/// stop say so, and so does a thread started for the host's own work or a plug-in's own
/// (System::LibraryThread, the one way threads are started, which takes whom they serve).
struct VORN_API Caller {
    enum class Kind { InProcess, HostWorker, ApiClient };
    Kind kind = Kind::ApiClient;
    uint64_t id = 0;

    /// The host's process: its own work and the threads a plug-in starts as its own.
    static Caller inProcess() { return {Kind::InProcess, 0}; }
    static Caller hostWorker() { return {Kind::HostWorker, 0}; }
    /// A client number no other API client had since the process started.
    static Caller newApiClient();
    /// Nobody in particular: one API client, by a number newApiClient() never gives.
    static Caller unknown() { return {}; }

    /// The caller of the call running on this thread: nobody in particular where nothing told the
    /// thread otherwise.
    static Caller current();
    /// Makes `caller` what the calling thread calls as wherever no CallerScope says otherwise; for
    /// a thread's preparation, before it runs anything (System::LibraryThread::prepare). A scope
    /// ending restores it.
    static void startThreadAs(Caller caller);

    /// Whether what it holds counts in the API clients' part and in a part of its own: the host's
    /// process and its workers count only in the whole.
    bool isApiClient() const { return kind == Kind::ApiClient; }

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
