#pragma once

#include <Vorn/Platform/Caller.h>
#include <Vorn/ThreadSafety.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace VornPlatform::Api {

/// How many of an API server's workers may wait at once for a place among the PHP workers: the
/// calls of outside clients beyond the clients' part of the PHP pool wait inside the worker that
/// serves their connection, and, each connection a client of its own, nothing else stops them from
/// holding every worker the server has (and keeping every other client's call out for the PHP
/// backlog's 10 minutes). At most a quarter of the server's workers ([server] maxConnections,
/// rounded up) wait so; a call beyond that is refused at once, the rest of the workers serve
/// other calls. Shared by the server's connections, set for the call each makes (Scope).
class WorkerWaits : public std::enable_shared_from_this<WorkerWaits> {
public:
    /// For a server of `workers` workers, whose setting is `setting` ("[server] maxConnections"),
    /// named `server` in refusals ("the RPC API"). Made shared (take() hands out places that keep it).
    WorkerWaits(std::size_t workers, std::string setting, std::string server);

    /// The most that wait at once: a quarter of the workers, rounded up.
    static std::size_t boundOf(std::size_t workers) { return (workers + 3) / 4; }
    std::size_t bound() const { return m_bound; }

    /// One call's place among those waiting; given back at its end.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

    private:
        friend class WorkerWaits;
        explicit Place(std::shared_ptr<WorkerWaits> waits);
        std::shared_ptr<WorkerWaits> m_waits;
    };

    /// A place to wait, or nothing when `bound()` calls already wait.
    std::optional<Place> take();
    /// How many wait now.
    std::size_t waiting() const;
    /// The refusal of a call beyond the bound: "Too many calls waiting for a PHP worker: ... |
    /// waiting=N | maximum=M | holder=API clients | bound=<setting>=<workers> (a quarter waits)".
    std::string refusal() const;

    /// The waits of the server whose worker runs this thread's call, while it lives; nested, the
    /// innermost counts. Made and ended on the thread that makes the call. Only the calls made as
    /// `client` count (the connection's own): a call kept for another caller that the connection's
    /// call makes on this thread (an event's handler, run as its attacher) is never refused for them.
    class Scope {
    public:
        Scope(std::shared_ptr<WorkerWaits> waits, const Vorn::Platform::Caller& client);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<WorkerWaits> m_previous;
        Vorn::Platform::Caller m_previousClient;
    };
    /// The innermost scope's waits on this thread, or null (a call no API worker runs: the host's,
    /// a task's, a plug-in server's handler; or one that runs as another caller than the scope's).
    static std::shared_ptr<WorkerWaits> current();

private:
    void give();

    const std::size_t m_workers;
    const std::size_t m_bound;
    const std::string m_setting;
    const std::string m_server;
    mutable Vorn::Mutex m_mutex;
    std::size_t m_waiting VORN_GUARDED_BY(m_mutex) = 0;
};

} // namespace VornPlatform::Api
