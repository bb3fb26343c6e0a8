#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Log/Level.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/TcpServer/Connection.h>
#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>
#include <Vorn/ThreadSafety.h>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}
namespace Vorn::Net::Socket {
class PassiveSocket;
}

namespace Vorn::Net::TcpServer {

/// Listens on one port; its accept loop is one task on the accept queue and every accepted client
/// a task on the connection queue. Owns no thread. Must be owned by a std::shared_ptr; the accept
/// task keeps it alive until the loop has ended. start, stop, stopAsync, stopped and port may be
/// called from any thread.
class VORN_API Server : public std::enable_shared_from_this<Server> {
public:
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Returns once the server listens; throws the listen failure otherwise.
    void start();
    /// Stops accepting, cancels every connection and waits until all are gone.
    void stop();
    /// The same without waiting; poll stopped().
    void stopAsync();
    bool stopped();
    /// The bound port; InvalidOperationException unless running.
    int port();

protected:
    Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
           const Options& options);

    /// Whether the peer of a connection just accepted is one of the owner's own workers, whose
    /// connections run on Options::reservedConnectionQueue. Asked on the accept loop, only while
    /// that queue is set: must be quick.
    virtual bool isReservedPeer(Vorn::Net::Socket::ActiveSocket&) { return false; }

    /// Called once a run has ended: no connection is left and stop() has not yet returned. Under the
    /// server's lock: it must neither block nor call back into the server.
    virtual void onStopped() {}

    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    Options m_options;

private:
    enum class ServerState : int32_t { Running = 0, Stopping = 1, Stopped = 2 };

    virtual std::unique_ptr<Connection> onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) = 0;

    struct ListenResult {
        std::promise<void> done;
        std::string failure;  // empty when the server listens
        bool settled = false; // done holds its value (under m_mutex)
    };
    struct WaitingConnection {
        Connection* connection;
        int taskId;
        std::chrono::steady_clock::time_point since; // on Options::time
        bool backlog = false;                        // its client was found to have sent a backlog of requests
        bool starting = false; // its run has begun: no probe looks at it, no rule counts it as waiting
    };

    /// False, with the failure in `listening`, when the server cannot listen.
    bool startListening(ListenResult& listening);
    void startAcceptingClients();
    void stopClients();
    void stopServer();
    void onClientConnected(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket);
    void onClientDisconnected(Connection* connection);
    void writeConnectionLog(Connection& connection);
    /// Whether a loopback peer runs as this process's user or root; logs the refusal otherwise.
    bool peerIsLocalUser(Vorn::Net::Socket::ActiveSocket& socket, const IpAddress& peer, int peerPort);
    void requestStop() VORN_REQUIRES(m_mutex);
    void onAcceptTaskEnded(ListenResult& listening);
    using RunStart = WaitingRules::Turn;
    /// A worker takes the connection: served; closed instead, as a silent client while others
    /// wait; or put back at the end of the queue, as a backlog while a client that asked for little
    /// waits (it then runs on a task added for it).
    RunStart onConnectionRunStarted(Connection* connection);
    /// Whether a waiting connection other than this one has waited its grace (WaitingRules::starved).
    bool othersStarve(const Connection* connection, std::chrono::steady_clock::time_point now) const
        VORN_REQUIRES(m_mutex);
    /// The waiting connections other than this one that starve and are not marked a backlog, oldest
    /// first, as the rules see them, with their connections.
    void listStarved(const Connection* connection, std::chrono::steady_clock::time_point now,
                     std::vector<WaitingRules::Waiting>& starved, std::vector<Connection*>& connections) const
        VORN_REQUIRES(m_mutex);
    /// What the rules see of a waiting connection's bookkeeping: whether it is admitted, since when it
    /// waits, whether it was found to have sent a backlog.
    WaitingRules::Waiting bookedWaiting(const WaitingConnection& waiting) const VORN_REQUIRES(m_mutex);
    /// Whose rules a probe serves: at a run's start one found a backlog is marked at once, and one
    /// marked is not looked at again.
    enum class ProbeFor { RunStart, Limit };
    /// Adds to `seen` what the client of a connection still waiting for a worker sent (a socket call
    /// or two), made outside the lock: leased meanwhile, the connection is neither run nor ended.
    /// False, and `seen` as it was, where it waits no more (or its run is starting), or, for a run's
    /// start, with `seen.backlog` where it was found a backlog meanwhile.
    bool probeWaiting(Connection* connection, std::chrono::steady_clock::time_point now, WaitingRules::Waiting& seen,
                      ProbeFor purpose) VORN_EXCLUDES(m_mutex);
    /// The listed entry of a connection waiting for a worker; null where it waits no more.
    WaitingConnection* findWaiting(const Connection* connection) VORN_REQUIRES(m_mutex);
    /// Waits until no probe looks at the connection: before its socket is read by its run, or the
    /// connection ended; no new probe may begin on it meanwhile (its run is starting, or it is no
    /// longer listed). The caller holds no lease (probes never wait for one).
    void waitUnleased(Vorn::MutexLock& lock, const Connection* connection) VORN_REQUIRES(m_mutex);
    /// The leases one look at connections outside the lock takes: dropped on every way out of it.
    class ProbeLease;
    /// Adds the task that runs the connection, listed as waiting already; `context` names its peer.
    void addConnectionTask(Connection* connection, const std::string& context, bool reserved = false);
    /// Warns, a line in a while at most, when the oldest connection waiting for a worker has waited
    /// `waited` (long): every worker is held, and the clients that wait see nothing of it.
    void warnLongWait(std::chrono::milliseconds waited, std::size_t waiting) VORN_EXCLUDES(m_mutex);
    /// Closes connections still waiting for a worker beyond the limit: the oldest whose client has
    /// sent nothing in its first round trip, or only a fragment of its first request, before the
    /// oldest of all. True when some past the limit
    /// were let stay because the newest are still within that round trip.
    bool closeWaitingBeyondLimit();
    /// Closes the connections without progress longest, one for each connection that has waited for
    /// a worker longer than closeIdleAfterWaiting and is not yet promised the worker of one closed
    /// before. Returns how long the accept loop may wait before it checks again.
    std::chrono::milliseconds closeIdleForWaiting();
    /// What peers cause (resets, clients leaving, malformed input, refused peers, a flood of
    /// connections) is logged at most a few lines a second on the server's clock, the rest counted
    /// into the next line.
    void logRateLimited(const std::string& message, Vorn::Log::Level level = Vorn::Log::Level::Info);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_taskManager;
    Vorn::Mutex m_mutex; // guards the state of the server, its connections and the events
    /// A fresh one for every start.
    std::shared_ptr<Vorn::Net::Socket::PassiveSocket> m_listener VORN_GUARDED_BY(m_mutex);
    std::vector<std::unique_ptr<Connection>> m_connections VORN_GUARDED_BY(m_mutex);
    /// Accepted, not yet taken by a worker, oldest first: only the accept loop lists them, each with
    /// the time it is listed, and one whose run defers stays where it was. So those that have waited
    /// a while lead the list, and a look for them ends at the first that has not.
    std::deque<WaitingConnection> m_waiting VORN_GUARDED_BY(m_mutex);
    /// Connections whose socket a probe looks at right now, outside the lock, with how many probes
    /// do: none of them is ended, nor a waiting one run, until its probes are done.
    std::unordered_map<const Connection*, int> m_probeLeases VORN_GUARDED_BY(m_mutex);
    /// Notified, with m_mutex, whenever a connection's last probe lease is dropped.
    std::condition_variable m_leasesDropped;
    Vorn::Log::RateLimit m_peerLogLimit;
    /// Each connection's own log is one record when it ends: a flood of connections writes a few a
    /// second, as the peer failures do.
    Vorn::Log::RateLimit m_connectionLogLimit;
    /// Long waits for a worker are warned of at most this often.
    Vorn::Log::RateLimit m_waitLogLimit;
    /// Which waiting or idle connection goes first, and the rooms promised to waiting ones.
    WaitingRules m_rules VORN_GUARDED_BY(m_mutex);
    /// Connections running on the reserved queue, never listed as waiting nor made room of.
    std::unordered_set<const Connection*> m_reserved VORN_GUARDED_BY(m_mutex);
    /// Most connections at once since the server last had none.
    std::size_t m_peakConnections VORN_GUARDED_BY(m_mutex) = 0;
    ServerState m_state VORN_GUARDED_BY(m_mutex) = ServerState::Stopped;
    /// start() has added the accept task, which has not listened yet.
    bool m_starting VORN_GUARDED_BY(m_mutex) = false;
    bool m_stopRequested VORN_GUARDED_BY(m_mutex) = false;
    Vorn::Async::SyncEvent m_clientsGone VORN_GUARDED_BY(m_mutex){true};
    Vorn::Async::SyncEvent m_serverStopped VORN_GUARDED_BY(m_mutex){true};
    Vorn::Async::SyncEvent m_stopRequestedEvent VORN_GUARDED_BY(m_mutex){true};
};

} // namespace Vorn::Net::TcpServer
