#pragma once

#include <Vorn/Export.h>

#include <cstdint>

namespace Vorn::Platform {

/// Who a service call comes from, as the bus's budgets tell callers apart: a plug-in in the host's
/// own process (what a thread is unless told otherwise), one of the host's own worker processes
/// (its PHP workers calling back through the RPC API), or one API client (a connection of the RPC
/// API or a request of the debug HTTP API, by a number no other client has).
struct VORN_API Caller {
    enum class Kind { InProcess, HostWorker, ApiClient };
    Kind kind = Kind::InProcess;
    uint64_t id = 0;

    static Caller inProcess() { return {}; }
    static Caller hostWorker() { return {Kind::HostWorker, 0}; }
    /// A client number no other API client had since the process started.
    static Caller newApiClient();

    /// The caller of the call running on this thread.
    static Caller current();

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
