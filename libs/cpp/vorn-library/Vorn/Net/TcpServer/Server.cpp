#include <Vorn/Net/TcpServer/Server.h>

#include <boost/system/system_error.hpp>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/Level.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/SocketOwner.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>

#include <algorithm>
#include <cerrno>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <utility>

namespace Vorn::Net::TcpServer {

using Vorn::Net::Socket::ActiveSocket;
using Vorn::Net::Socket::PassiveSocket;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{100};
/// Records of one kind that peers can cause, at most this many a window; the rest are counted.
constexpr int kPeerLogLines = 10;
constexpr std::chrono::milliseconds kPeerLogWindow{1000};
/// Connections at once from which their end gives freed memory back to the system.
constexpr std::size_t kBurstConnections = 16;
/// A connection waiting this long for a worker is warned of, one line a window at most: every
/// worker has been held for long.
constexpr std::chrono::seconds kLongWait{10};
constexpr std::chrono::seconds kLongWaitLogWindow{30};

// A busy server holds a descriptor per connection, and a TLS connection three more for its I/O
// context: far more than the usual soft limit of 1024.
void raiseDescriptorLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

// Accept failures that pass with time (descriptors or buffers run short, a client gave up early).
bool transientAcceptError(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EPROTO;
}

// The options with the clock the server runs on: the system's unless they name another.
Options withTimeSource(Options options)
{
    if (!options.time) {
        options.time = Vorn::TimeSource::real();
    }
    return options;
}

} // namespace

/// Connections one look leases while it looks at them outside the server's lock: each stays listed
/// and unended (its run and its end wait in waitUnleased) until the lease is dropped. The look drops
/// it where it ends; a throw that cuts the look short drops it as it leaves the scope, as a lease
/// left behind would hold its connection's end, and the stop after it, for ever.
class Server::ProbeLease {
public:
    /// `lock` is the look's hold of the server's mutex, taken or not when a throw ends the look.
    ProbeLease(Server& server, Vorn::MutexLock& lock) : m_server(server), m_lock(lock) {}
    ProbeLease(const ProbeLease&) = delete;
    ProbeLease& operator=(const ProbeLease&) = delete;
    // The analysis cannot name the server's mutex through `m_server`: add and drop are called with it
    // held, and the end takes it where the throw left it released.
    ~ProbeLease() VORN_NO_THREAD_SAFETY_ANALYSIS
    {
        if (m_leased.empty()) {
            return;
        }
        const bool relock = !m_lock.native().owns_lock();
        if (relock) {
            m_lock.lock();
        }
        drop();
        if (relock) {
            m_lock.unlock();
        }
    }

    /// Under the server's lock.
    void add(Connection* connection) VORN_NO_THREAD_SAFETY_ANALYSIS
    {
        m_leased.push_back(connection);
        try {
            ++m_server.m_probeLeases[connection];
        } catch (...) {
            m_leased.pop_back();
            throw;
        }
    }
    const std::vector<Connection*>& connections() const { return m_leased; }
    /// Under the server's lock: the look is over.
    void drop() VORN_NO_THREAD_SAFETY_ANALYSIS
    {
        if (m_leased.empty()) {
            return;
        }
        for (const Connection* connection : m_leased) {
            const auto lease = m_server.m_probeLeases.find(connection);
            if (--lease->second == 0) {
                m_server.m_probeLeases.erase(lease);
            }
        }
        m_leased.clear();
        m_server.m_leasesDropped.notify_all();
    }

private:
    Server& m_server;
    Vorn::MutexLock& m_lock;
    std::vector<Connection*> m_leased;
};

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
               const Options& options)
    : m_options(withTimeSource(options)), m_log(std::move(log)), m_taskManager(std::move(taskManager)),
      m_peerLogLimit(kPeerLogLines, kPeerLogWindow, m_options.time),
      m_connectionLogLimit(kPeerLogLines, kPeerLogWindow, m_options.time),
      m_waitLogLimit(1, kLongWaitLogWindow, m_options.time),
      m_rules(options.closeIdleAfterWaiting, options.maxWaitingConnections)
{
    for (const std::string* queue :
         {&m_options.acceptQueue, &m_options.connectionQueue, &m_options.reservedConnectionQueue}) {
        if ((queue != &m_options.reservedConnectionQueue || !queue->empty()) && !m_taskManager->queueExists(*queue)) {
            throw GenericException(format("TCP server can not be started. | error=task queue \"%s\" does not exists. | "
                                          "server=%s",
                                          queue->c_str(), m_options.name.c_str()));
        }
    }
}

Server::~Server() = default;

void Server::start()
{
    raiseDescriptorLimit();
    Vorn::MutexLock lock(m_mutex);
    if (m_state != ServerState::Stopped || m_starting) {
        throw GenericException("TCP server is already running");
    }
    m_clientsGone.reset();
    m_serverStopped.reset();
    m_stopRequestedEvent.reset();
    m_stopRequested = false;
    m_starting = true;
    auto listening = std::make_shared<ListenResult>();
    std::future<void> listened = listening->done.get_future();
    auto self = shared_from_this();

    Vorn::Tasks::TaskOptions options;
    options.logContext = m_options.name;
    options.logSubsystem = m_options.logSubsystem;
    auto task = std::make_shared<Vorn::Tasks::Task>(
        m_options.name,
        [self, listening](Vorn::Tasks::RunContext&) {
            // A failure to listen is start()'s to report, to its caller: the task just ends.
            if (!self->startListening(*listening)) {
                return true;
            }
            self->startAcceptingClients();
            self->stopClients();
            self->stopServer();
            return true;
        },
        [self, listening](Vorn::Tasks::FinishContext&) { self->onAcceptTaskEnded(*listening); });
    task->setOptions(options);
    try {
        m_taskManager->addTask(task, m_options.acceptQueue);
    } catch (...) {
        m_starting = false;
        throw;
    }
    lock.unlock();
    listened.get();
    // The failure travels as text: the accept task keeps its own exception, nothing is shared across threads.
    if (!listening->failure.empty()) {
        throw GenericException(listening->failure);
    }
}

void Server::onAcceptTaskEnded(ListenResult& listening)
{
    // A task cancelled before it ran (its queue cleared or removed) never listened: start must
    // not wait for it for ever, nor stop.
    Vorn::MutexLock lock(m_mutex);
    if (listening.settled) {
        return;
    }
    listening.failure = GenericException(format("TCP server cannot listen | port=%d | error=the accept task was "
                                                "cancelled before it ran",
                                                m_options.port.value_or(0)))
                            .what();
    listening.settled = true;
    listening.done.set_value();
    m_starting = false;
    m_serverStopped.set();
}

void Server::requestStop()
{
    m_stopRequested = true;
    m_stopRequestedEvent.set();
    if (m_listener) {
        m_listener->cancel();
    }
}

void Server::stop()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state == ServerState::Stopped && !m_starting) {
        return;
    }
    requestStop();
    m_serverStopped.wait(lock.native());
}

void Server::stopAsync()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state == ServerState::Stopped && !m_starting) {
        return;
    }
    requestStop();
}

bool Server::stopped()
{
    Vorn::MutexLock lock(m_mutex);
    return m_state == ServerState::Stopped && !m_starting;
}

int Server::port()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != ServerState::Running) {
        throw InvalidOperationException("TCP server is not running.");
    }
    return m_listener->port();
}

namespace {

/// The failure's text without the " [category:code at file:line in function ...]" that a system
/// error of the socket library appends: a source path of a library header tells an operator nothing.
std::string withoutSourceLocation(const std::exception& e)
{
    std::string text = e.what();
    if (const auto* systemError = dynamic_cast<const boost::system::system_error*>(&e)) {
        const size_t location = text.rfind(" [" + systemError->code().to_string());
        if (location != std::string::npos) {
            text.erase(location);
        }
    }
    return text;
}

} // namespace

bool Server::startListening(ListenResult& listening)
{
    Vorn::MutexLock lock(m_mutex);
    try {
        if (m_options.security != SecurityLevel::Off) {
            m_tlsContext = std::make_shared<Vorn::Net::Socket::TlsContext>(m_options.tls);
        }
        // A cancelled listener stays cancelled, so every start listens afresh.
        auto listener = std::make_shared<PassiveSocket>();
        // Serving loopback peers only, it listens on the loopback addresses only.
        if (m_options.localhostOnly) {
            listener->listenLoopback(m_options.port);
        } else {
            listener->listen(m_options.port);
        }
        m_listener = std::move(listener);
    } catch (const std::exception& e) {
        const GenericException failure(format("TCP server cannot listen | port=%d | error=%s",
                                              m_options.port.value_or(0), withoutSourceLocation(e).c_str()));
        m_starting = false;
        m_serverStopped.set();
        listening.failure = failure.what();
        listening.settled = true;
        listening.done.set_value();
        return false;
    }
    m_log->info(format("TCP server is listening | port=%d | security=%s", m_listener->port(),
                       toString(m_options.security).c_str()));
    m_state = ServerState::Running;
    m_starting = false;
    listening.settled = true;
    listening.done.set_value();
    return true;
}

void Server::startAcceptingClients()
{
    // What fails here unexpectedly ends the loop: the accept task then stops every connection and
    // the server, so nothing waits for a loop that is gone.
    const auto logLoopEnds = [this](const std::exception& e) {
        m_log->error(format("TCP server encountered an error while accepting clients and it will initiate "
                            "shutdown of all other ongoing connections. | error=%s",
                            e.what()));
    };
    for (;;) {
        std::shared_ptr<PassiveSocket> listener;
        {
            Vorn::MutexLock lock(m_mutex);
            if (m_stopRequested) {
                return;
            }
            listener = m_listener;
        }
        // With connections waiting for a worker, the accept wakes up in time to make room for them.
        std::chrono::milliseconds acceptTimeout(0);
        try {
            acceptTimeout = closeIdleForWaiting();
            if (closeWaitingBeyondLimit()) {
                // Some past the limit are let stay for their first round trip: look again once it is over.
                acceptTimeout =
                    acceptTimeout.count() > 0 ? std::min(acceptTimeout, kFirstRequestWindow) : kFirstRequestWindow;
            }
        } catch (const std::exception& e) {
            logLoopEnds(e);
            return;
        }
        if (acceptTimeout.count() > 0) {
            // The look is due on the server's clock; the accept waits for it in real time, as long
            // as that clock says is left (a clock moved by hand notes the wait and answers a moment).
            acceptTimeout = std::max(
                std::chrono::milliseconds(m_options.time->pollTimeout(m_options.time->steadyTime() + acceptTimeout)),
                std::chrono::milliseconds(1));
        }
        std::unique_ptr<ActiveSocket> socket;
        try {
            socket = listener->acceptBlocking(acceptTimeout);
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            return;
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            continue;
        } catch (const Vorn::Net::Socket::SocketException& e) {
            if (!transientAcceptError(e.systemError())) {
                logLoopEnds(e);
                return;
            }
            // One failed accept must not end the server: pause briefly (a stop cuts the pause short).
            m_log->warning(format("TCP server could not accept a client and will try again. | error=%s", e.what()));
            Vorn::MutexLock lock(m_mutex);
            m_stopRequestedEvent.waitFor(lock.native(), kAcceptRetryPause);
            continue;
        } catch (const std::exception& e) {
            logLoopEnds(e);
            return;
        }
        try {
            onClientConnected(std::move(socket));
        } catch (const std::exception& e) {
            logLoopEnds(e);
            return;
        }
    }
}

void Server::onClientConnected(std::unique_ptr<ActiveSocket> socket)
{
    IpAddress peer;
    int peerPort = 0;
    try {
        peer = socket->remoteIp();
        peerPort = socket->remotePort();
        socket->limitUnsentBytes(kUnsentBytesLimit);
        socket->sendWithoutDelay();
    } catch (const std::exception& e) {
        // The client left between the accept and now; that concerns it alone.
        logRateLimited(format("TCP client left before it was served | error=%s", e.what()), Vorn::Log::Level::Notice);
        return;
    }
    if (m_options.localhostOnly && !peer.isLoopback()) {
        logRateLimited(
            format("TCP connection is not allowed from this address | ipAddress=%s", peer.toString().c_str()));
        socket->close();
        return;
    }
    if (m_options.localUserOnly && peer.isLoopback() && !peerIsLocalUser(*socket, peer, peerPort)) {
        socket->close();
        return;
    }

    // The owner's own workers calling back are served on their own queue, up to their bound: the
    // work that would free a worker for the waiting clients may depend on their calls.
    bool reserved = false;
    if (!m_options.reservedConnectionQueue.empty()) {
        bool room = false;
        {
            Vorn::MutexLock lock(m_mutex);
            room = m_reserved.size() < m_options.maxReservedConnections;
        }
        try {
            reserved = room && isReservedPeer(*socket);
        } catch (const std::exception& e) {
            logRateLimited(format("TCP client could not be told from an outside one | error=%s", e.what()),
                           Vorn::Log::Level::Notice);
        }
    }

    std::unique_ptr<Connection> owned = onCreateConnection(std::move(socket));
    Connection* connection = owned.get();
    try {
        // A greeting written now lets a client that waits for a worker answer it meanwhile: it shows
        // progress as a client of a protocol where it speaks first does.
        connection->greetOnAccept();
    } catch (const std::exception& e) {
        logRateLimited(format("TCP client left before it was served | error=%s", e.what()), Vorn::Log::Level::Notice);
        return;
    }
    {
        Vorn::MutexLock lock(m_mutex);
        m_connections.push_back(std::move(owned));
        m_peakConnections = std::max(m_peakConnections, m_connections.size());
        if (reserved) {
            // The accept loop alone adds them: the bound checked above still holds.
            m_reserved.insert(connection);
        }
    }
    if (reserved) {
        addConnectionTask(connection, format("%s:%d", peer.toString().c_str(), peerPort), true);
        return;
    }
    {
        // Listed as waiting before its task exists: the run may start (and end) at once.
        Vorn::MutexLock lock(m_mutex);
        m_waiting.push_back({connection, 0, m_options.time->steadyTime()});
    }
    addConnectionTask(connection, format("%s:%d", peer.toString().c_str(), peerPort));
    closeWaitingBeyondLimit();
}

void Server::addConnectionTask(Connection* connection, const std::string& context, bool reserved)
{
    auto self = shared_from_this();
    Vorn::Tasks::TaskOptions options;
    options.logSubsystem = m_options.logSubsystem;
    options.logContext = context;
    // Set once the connection runs on a later task: this one's end is not the connection's.
    auto handedOn = std::make_shared<bool>(false);
    auto task = std::make_shared<Vorn::Tasks::Task>(
        m_options.name + " connection",
        [self, connection, context, handedOn](Vorn::Tasks::RunContext&) {
            switch (self->onConnectionRunStarted(connection)) {
            case RunStart::Close:
                return false;
            case RunStart::Defer:
                try {
                    self->addConnectionTask(connection, context);
                } catch (const std::exception&) {
                    return false; // not queued again: it ends with this task
                }
                *handedOn = true;
                return true;
            case RunStart::Serve:
                break;
            }
            struct WriteLogOnExit {
                Server& server;
                Connection& connection;
                ~WriteLogOnExit() { server.writeConnectionLog(connection); }
            } writeLog{*self, *connection};
            try {
                connection->start();
            } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
                return false; // stopped by the server
            } catch (const std::exception& e) {
                // A peer that left, reset or sent a malformed request concerns that peer alone.
                self->logRateLimited(format("TCP connection failed | error=%s", e.what()), Vorn::Log::Level::Notice);
                return false;
            }
            return true;
        },
        [self, connection, handedOn](Vorn::Tasks::FinishContext&) {
            if (!*handedOn) {
                self->onClientDisconnected(connection);
            }
        });
    task->setOptions(options);
    int taskId = 0;
    try {
        taskId =
            m_taskManager->addTask(task, reserved ? m_options.reservedConnectionQueue : m_options.connectionQueue).id;
    } catch (...) {
        // Its finished callback will never run: a connection left in the list would make stop wait for ever.
        onClientDisconnected(connection);
        throw;
    }
    Vorn::MutexLock lock(m_mutex);
    auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                           [connection](const WaitingConnection& w) { return w.connection == connection; });
    if (it != m_waiting.end()) {
        it->taskId = taskId;
    }
}

Server::RunStart Server::onConnectionRunStarted(Connection* connection)
{
    RunStart start = RunStart::Serve;
    {
        Vorn::MutexLock lock(m_mutex);
        WaitingConnection* listed = findWaiting(connection);
        if (listed != nullptr) {
            // Taken by this run: no new probe looks at its client, and one under way ends before the
            // run reads the socket. (A run that waited while others' probes came one after another
            // could wait as long as they kept coming.)
            listed->starting = true;
            waitUnleased(lock, connection);
            listed = findWaiting(connection);
        }
        if (listed != nullptr) {
            const auto now = m_options.time->steadyTime();
            // What its client sent matters only while another waited its grace. The rules are handed
            // what each of their steps looks at, not the list: a flood waits on every start.
            if (othersStarve(connection, now)) {
                WaitingRules::Waiting candidate = bookedWaiting(*listed);
                // The rules decide on what they are handed and read only their settings: a copy
                // decides while the probes are made outside the lock.
                const WaitingRules rules = m_rules;
                lock.unlock();
                // Its own client is looked at by no other thread now: it is starting.
                connection->probeWaiting(now, candidate);
                const std::optional<RunStart> own = rules.ownTurnAtRunStart(candidate, now);
                lock.lock();
                if (own) {
                    start = *own;
                } else {
                    // A backlog: behind the starved ones as they are now, those found a backlog
                    // already left out, each probed as the rules first look at it.
                    std::vector<WaitingRules::Waiting> starved;
                    std::vector<Connection*> starvedConnections;
                    listStarved(connection, now, starved, starvedConnections);
                    lock.unlock();
                    start = rules.behindStarved(starved, now, [&](std::size_t index, WaitingRules::Waiting& other) {
                        probeWaiting(starvedConnections[index], now, other, ProbeFor::RunStart);
                    });
                    lock.lock();
                }
                listed = findWaiting(connection);
                if (listed == nullptr && start == RunStart::Defer) {
                    start = RunStart::Serve; // closed meanwhile: not listed to wait again
                }
            }
            if (listed == nullptr) {
                // Closed at the stop meanwhile: its cancelled task ends it.
            } else if (start == RunStart::Defer) {
                listed->taskId = 0; // stays listed where it was; its next task follows
                listed->starting = false;
            } else {
                // Most often at the front: runs take the oldest first.
                m_waiting.erase(
                    std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [connection](const WaitingConnection& w) { return w.connection == connection; }));
                if (start == RunStart::Serve) {
                    m_rules.workerTookWaiting();
                }
            }
        }
        if (m_waiting.empty()) {
            m_rules.noneWaiting();
        }
    }
    if (start == RunStart::Close) {
        logRateLimited("TCP connection that sent no whole request was closed for connections waiting for a worker");
    }
    return start;
}

bool Server::othersStarve(const Connection* connection, std::chrono::steady_clock::time_point now) const
{
    // Oldest first: those that waited their grace lead the list. Among them only runs starting now,
    // and connections between two of their tasks, are not admitted: a few at most are passed.
    for (const WaitingConnection& w : m_waiting) {
        if (!m_rules.waitedGrace(w.since, now)) {
            return false;
        }
        if (w.connection != connection && m_rules.starved(bookedWaiting(w), now)) {
            return true;
        }
    }
    return false;
}

void Server::listStarved(const Connection* connection, std::chrono::steady_clock::time_point now,
                         std::vector<WaitingRules::Waiting>& starved, std::vector<Connection*>& connections) const
{
    for (const WaitingConnection& w : m_waiting) {
        if (!m_rules.waitedGrace(w.since, now)) {
            break;
        }
        const WaitingRules::Waiting seen = bookedWaiting(w);
        // One marked a backlog is passed over by the rules: not handed to them.
        if (w.connection != connection && !seen.backlog && m_rules.starved(seen, now)) {
            starved.push_back(seen);
            connections.push_back(w.connection);
        }
    }
}

WaitingRules::Waiting Server::bookedWaiting(const WaitingConnection& waiting) const
{
    WaitingRules::Waiting seen;
    // One whose run is starting waits no more: the rules pass it over, as one being admitted.
    seen.admitted = waiting.taskId != 0 && !waiting.starting;
    seen.since = waiting.since;
    seen.backlog = waiting.backlog;
    return seen;
}

Server::WaitingConnection* Server::findWaiting(const Connection* connection)
{
    auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                           [connection](const WaitingConnection& w) { return w.connection == connection; });
    return it == m_waiting.end() ? nullptr : &*it;
}

void Server::waitUnleased(Vorn::MutexLock& lock, const Connection* connection)
{
    while (m_probeLeases.contains(connection)) {
        m_leasesDropped.wait(lock.native());
    }
}

bool Server::probeWaiting(Connection* connection, std::chrono::steady_clock::time_point now,
                          WaitingRules::Waiting& seen, ProbeFor purpose)
{
    Vorn::MutexLock lock(m_mutex);
    // Listed, its socket is touched by no worker yet: its run takes it out of the list first,
    // and neither that run nor the connection's end goes on while the lease is held.
    const WaitingConnection* listed = findWaiting(connection);
    // Not one accepted since at the address of the one handed to the rules, which ended.
    if (listed == nullptr || listed->starting || listed->since != seen.since) {
        return false;
    }
    if (purpose == ProbeFor::RunStart && listed->backlog) {
        // Found a backlog by another run since this one's rules were handed the list: not
        // looked at again (runs starting at once would each look at every one of a flood).
        seen.backlog = true;
        return false;
    }
    ProbeLease lease(*this, lock);
    lease.add(connection);
    lock.unlock();
    connection->probeWaiting(now, seen);
    lock.lock();
    // Marked at once, as the rules do for good on their copy: a run starting meanwhile does not
    // look at it again.
    if (purpose == ProbeFor::RunStart && WaitingRules::sentBacklog(seen)) {
        WaitingConnection* probed = findWaiting(connection);
        // Its listing, not a connection accepted since at the address of one that ended.
        if (probed != nullptr && probed->since == seen.since) {
            probed->backlog = true;
        }
    }
    lease.drop();
    return true;
}

bool Server::closeWaitingBeyondLimit()
{
    std::vector<int> closing;
    bool deferred = false;
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_waiting.size() > m_options.maxWaitingConnections) {
            const auto now = m_options.time->steadyTime();
            const std::size_t total = m_waiting.size();
            const auto newestSince = m_waiting.back().since;
            // Only the entries the rules look at are probed, a few for each accept: a flood of
            // accepts stays cheap, also while the list is let past its limit.
            const std::size_t looked = m_rules.lookedAtBeyondLimit(total);
            std::vector<WaitingRules::Waiting> seen;
            std::vector<Connection*> connections;
            seen.reserve(looked);
            connections.reserve(looked);
            for (std::size_t i = 0; i < looked; ++i) {
                seen.push_back(bookedWaiting(m_waiting[i]));
                connections.push_back(m_waiting[i].connection);
            }
            // The rules decide on what they are handed and read only their settings: a copy decides
            // while the probes are made outside the lock.
            const WaitingRules rules = m_rules;
            lock.unlock();
            const auto probe = [&](std::size_t index, WaitingRules::Waiting& entry) {
                // One just accepted has had no round trip to send in yet: its silence says nothing.
                // One that waits no more meanwhile is seen as silent: it goes first, having left
                // the list by itself.
                if (entry.admitted && entry.since <= now - kFirstRequestWindow) {
                    probeWaiting(connections[index], now, entry, ProbeFor::Limit);
                }
            };
            const WaitingRules::LimitDecision decision = rules.beyondLimit(seen, total, newestSince, now, probe);
            lock.lock();
            deferred = decision.deferred;
            for (const std::size_t index : decision.close) {
                auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                       [&](const WaitingConnection& w) { return w.connection == connections[index]; });
                // Left alone where it went meanwhile, is between two of its tasks, or is starting.
                if (it != m_waiting.end() && it->taskId != 0 && !it->starting) {
                    closing.push_back(it->taskId);
                    m_waiting.erase(it);
                }
            }
        }
    }
    // Outside the mutex: the cancelled task's finished callback (here, on this thread) takes it.
    for (const int taskId : closing) {
        m_taskManager->cancelTaskAsync(taskId);
    }
    if (!closing.empty()) {
        logRateLimited(format("TCP connections waiting for a worker were closed | count=%d | limit=%d",
                              static_cast<int>(closing.size()), static_cast<int>(m_options.maxWaitingConnections)));
    }
    return deferred;
}

std::chrono::milliseconds Server::closeIdleForWaiting()
{
    if (m_options.closeIdleAfterWaiting.count() <= 0) {
        return std::chrono::milliseconds(0);
    }
    int closed = 0;
    std::chrono::milliseconds nextCheck(0);
    std::chrono::milliseconds longestWait(0);
    std::size_t waitingCount = 0;
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_waiting.empty()) {
            return nextCheck;
        }
        const auto now = m_options.time->steadyTime();
        longestWait = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_waiting.front().since);
        waitingCount = m_waiting.size();
        // The rules count those that waited their grace and read when the oldest came: the list is
        // oldest first, so they are handed its head up to the first that has not waited it, not the
        // whole list on every accept of a flood.
        std::vector<WaitingRules::Waiting> waiting;
        bool anyStarved = false;
        for (const WaitingConnection& w : m_waiting) {
            waiting.push_back(bookedWaiting(w));
            anyStarved = anyStarved || m_rules.starved(waiting.back(), now);
            if (!m_rules.waitedGrace(w.since, now)) {
                break;
            }
        }
        // Those waiting on their client; connections waiting for a worker never are (their
        // protocol has not run). Only while one starves: the rules close none for the others.
        std::vector<WaitingRules::Holder> holders;
        std::vector<std::pair<Connection*, Connection::Awaiting>> held;
        if (anyStarved) {
            for (const std::unique_ptr<Connection>& connection : m_connections) {
                // One on the reserved queue holds no worker the waiting ones could take.
                if (m_reserved.count(connection.get()) != 0) {
                    continue;
                }
                if (const auto awaiting = connection->awaiting()) {
                    holders.push_back({connection->accepted(), awaiting->since, awaiting->fresh});
                    held.emplace_back(connection.get(), *awaiting);
                }
            }
        }
        const WaitingRules::IdleDecision decision = m_rules.idleToClose(waiting, holders, now);
        // Each looked at outside the lock (takeIdle asks its socket), leased so it does not end meanwhile.
        ProbeLease leases(*this, lock);
        for (const std::size_t index : decision.candidates) {
            leases.add(held[index].first);
        }
        std::vector<Connection*> taken;
        lock.unlock();
        for (const std::size_t index : decision.candidates) {
            if (taken.size() >= decision.wanted) {
                break;
            }
            // Not taken when its client turned out to have sent its next request already.
            if (held[index].first->takeIdle(held[index].second)) {
                taken.push_back(held[index].first);
            }
        }
        lock.lock();
        for (Connection* candidate : taken) {
            candidate->stopAsync();
        }
        closed = static_cast<int>(taken.size());
        leases.drop();
        m_rules.closedForRoom(static_cast<std::size_t>(closed), now);
        nextCheck = decision.nextCheck;
    }
    if (longestWait >= kLongWait) {
        warnLongWait(longestWait, waitingCount);
    }
    if (closed > 0) {
        logRateLimited(format("TCP connections without progress longest were closed for connections waiting for a "
                              "worker | "
                              "count=%d",
                              closed));
    }
    return nextCheck;
}

void Server::warnLongWait(std::chrono::milliseconds waited, std::size_t waiting)
{
    const auto line =
        m_waitLogLimit.admit(format("TCP connections wait long for a worker: every worker is held | "
                                    "server=%s | waiting=%zu | waitedMs=%lld",
                                    m_options.name.c_str(), waiting, static_cast<long long>(waited.count())));
    if (line) {
        m_log->warning(*line);
    }
}

void Server::logRateLimited(const std::string& message, Vorn::Log::Level level)
{
    if (const auto line = m_peerLogLimit.admit(message)) {
        m_log->log(level, *line, {}, Vorn::Log::DataType::None, nullptr, 0);
    }
}

bool Server::peerIsLocalUser(ActiveSocket& socket, const IpAddress& peer, int peerPort)
{
    std::optional<std::string> failure;
    try {
        if (Vorn::Net::SocketOwner::isLocalUserOrRoot(peer, peerPort, socket.localIp(), socket.localPort())) {
            return true;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // The owner could not be read (the host out of descriptors, say): the host's trouble, not
        // the peer's; it is refused all the same, as nothing says who it is.
        logRateLimited(format("The owner of a TCP connection could not be read; the connection is closed | "
                              "ipAddress=%s | port=%d | error=%s",
                              peer.toString().c_str(), peerPort, failure->c_str()),
                       Vorn::Log::Level::Warning);
        return false;
    }
    // Any local user can connect as often as it likes: its refusals are bounded like other peers' events.
    logRateLimited(format("TCP connection is not allowed from this local user | ipAddress=%s | port=%d",
                          peer.toString().c_str(), peerPort));
    return false;
}

void Server::writeConnectionLog(Connection& connection)
{
    try {
        const std::shared_ptr<Vorn::Log::LogString> log = connection.connectionLog();
        if (!log) {
            return;
        }
        const Vorn::Log::Level used = log->maxUsedLevel();
        const std::string text = log->getAndClear();
        if (text.empty()) {
            return;
        }
        const Vorn::Log::Level level =
            Vorn::Log::levelGreater(used, Vorn::Log::Level::Info) ? used : Vorn::Log::Level::Debug;
        if (!m_log->levelEnabled(level)) {
            return;
        }
        if (const auto line = m_connectionLogLimit.admit(format("TCP connection log (%s)", m_options.name.c_str()))) {
            m_log->write(level, *line, Vorn::Log::hidePrivateStringInJson(text), Vorn::Log::DataType::Text);
        }
    } catch (const std::exception&) {
        // Runs while a connection unwinds: a failing log must not replace the connection's own outcome.
    }
}

void Server::onClientDisconnected(Connection* connection)
{
    bool burstEnded = false;
    {
        Vorn::MutexLock lock(m_mutex);
        std::erase_if(m_waiting, [connection](const WaitingConnection& w) { return w.connection == connection; });
        m_reserved.erase(connection);
        // Unlisted, it gets no new probe; one under way ends before the connection does.
        waitUnleased(lock, connection);
        std::erase_if(m_connections,
                      [connection](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
        if (m_connections.empty()) {
            m_log->trace("TCP server has no connections");
            burstEnded = std::exchange(m_peakConnections, 0) >= kBurstConnections;
            if (m_state == ServerState::Stopping) {
                m_clientsGone.set();
            }
        }
    }
    if (burstEnded) {
        // What a burst of connections freed stays with the process otherwise: a long-running
        // host's memory follows its work, not its busiest moment.
        ::malloc_trim(0);
    }
}

void Server::stopClients()
{
    Vorn::MutexLock lock(m_mutex);
    // Nothing accepts any more: new clients are refused at once instead of waiting in the
    // backlog while the connections left end.
    if (m_listener) {
        try {
            m_listener->close();
        } catch (const std::exception&) {
            // nothing listens any more either way
        }
    }
    if (m_connections.empty()) {
        return;
    }
    m_state = ServerState::Stopping;
    for (const std::unique_ptr<Connection>& connection : m_connections) {
        connection->stopAsync();
    }
    // A waiting client that has not sent one whole request has nothing to be told it was not run:
    // closed at once, it takes no worker's turn (a flood of them would hold the stop for as many
    // rounds of workers). Each is looked at outside the lock, leased so no worker takes it meanwhile.
    ProbeLease looked(*this, lock);
    for (const WaitingConnection& w : m_waiting) {
        // One whose run is starting reads its socket next: its run answers it.
        if (w.taskId != 0 && !w.starting) {
            looked.add(w.connection);
        }
    }
    lock.unlock();
    std::vector<Connection*> done;
    done.reserve(looked.connections().size());
    for (Connection* connection : looked.connections()) {
        try {
            Vorn::MutexLock probing(connection->m_probeMutex);
            const int sent = connection->sentBeforeServed();
            // One that has is told at once where its protocol can say so without a worker.
            if (sent == 0 || connection->requestsSentBeforeServed(sent) == 0 || connection->answerStopWithoutWorker()) {
                done.push_back(connection);
            }
        } catch (const std::exception& e) {
            // Its protocol failed to answer it here: its run answers it, or closes it, as any other's.
            logRateLimited(
                format("TCP connection waiting for a worker could not be answered at the stop | error=%s", e.what()),
                Vorn::Log::Level::Notice);
        }
    }
    lock.lock();
    std::vector<int> unasked;
    for (Connection* connection : done) {
        WaitingConnection* listed = findWaiting(connection);
        if (listed != nullptr && listed->taskId != 0) {
            unasked.push_back(listed->taskId);
            std::erase_if(m_waiting, [connection](const WaitingConnection& w) { return w.connection == connection; });
        }
    }
    looked.drop();
    if (!unasked.empty()) {
        lock.unlock();
        // Outside the mutex: the cancelled task's finished callback takes the lock.
        for (const int taskId : unasked) {
            m_taskManager->cancelTaskAsync(taskId);
        }
        lock.lock();
    }
    // A cancel wakes only a socket operation under way: a connection that was between two (it had
    // just answered a call, say) would block in its next one. Asked again until every one is gone.
    while (!m_clientsGone.waitFor(lock.native(), std::chrono::milliseconds(100))) {
        for (const std::unique_ptr<Connection>& connection : m_connections) {
            connection->stopAsync();
        }
    }
}

void Server::stopServer()
{
    Vorn::MutexLock lock(m_mutex);
    m_state = ServerState::Stopped;
    if (m_listener) {
        try {
            m_listener->close();
        } catch (const std::exception&) {
            // nothing listens any more either way
        }
    }
    m_log->info("TCP server is stopped");
    onStopped();
    m_serverStopped.set();
}

} // namespace Vorn::Net::TcpServer
