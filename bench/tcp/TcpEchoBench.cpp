// Echo round trips over loopback: the TCP server (connections as tasks on blocking sockets) side
// by side with a plain Boost.Asio asynchronous echo server, 100-byte messages, 1, 50 and 250
// concurrent clients. Reports round trips per second of each, their ratio and the descriptors
// each server spends per connection.
// The flood case: 500 clients connect at once, each sends one message, takes its echo and leaves,
// served by 8 workers: most of the flood waits for a worker, so what each connection's start costs
// with hundreds waiting shows. Reports clients served per second by each server.

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <cerrno>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/TcpServer/Server.h>
#include <Vorn/Tasks/Manager.h>

using namespace std::chrono_literals;

namespace {

// Both exchange and flood send and expect exactly this many bytes per message.
constexpr size_t kMessage = 100;
constexpr auto kMeasure = 1500ms;

// Counts the entries in /proc/self/fd; the iterator's own descriptor is counted each time, so it
// cancels out in the difference drive takes.
int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// ---- the TCP server under test --------------------------------------------------------------

class EchoConnection : public Vorn::Net::TcpServer::Connection {
public:
    EchoConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                   std::shared_ptr<Vorn::Net::Socket::TlsContext> context, const Vorn::Net::TcpServer::Options& options)
        : Connection(std::move(socket), std::move(context), options)
    {
    }

private:
    // Echoes until receiveBlocking returns 0; the buffer is reserved once and cleared each round,
    // so each send carries only what was just received.
    void onExecuteProtocol() override
    {
        std::vector<unsigned char> buffer;
        buffer.reserve(4096);
        for (;;) {
            buffer.clear();
            if (m_socket->receiveBlocking(buffer) == 0) {
                return;
            }
            m_socket->sendBlocking(buffer.data(), static_cast<int>(buffer.size()));
        }
    }
};

class EchoServer : public Vorn::Net::TcpServer::Server {
public:
    EchoServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
               const Vorn::Net::TcpServer::Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }

private:
    // Called for each accepted socket; every connection gets the server's TLS context and options.
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override
    {
        return std::make_unique<EchoConnection>(std::move(socket), m_tlsContext, m_options);
    }
};

// Members are initialised in declaration order, each from the ones above it, so reordering them
// would use an empty pointer.
struct VornEcho {
    std::shared_ptr<Vorn::Log::ILog> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::shared_ptr<EchoServer> server;

    // Accepting runs on "services" and each connection's protocol on "connections", whose size is
    // workers: 300 for the echo case, 8 for the flood.
    explicit VornEcho(int workers = 300)
    {
        engine->start();
        engine->addQueue("services", 10);
        engine->addQueue("connections", workers);
        Vorn::Net::TcpServer::Options options;
        options.name = "Echo";
        options.acceptQueue = "services";
        options.connectionQueue = "connections";
        server = std::make_shared<EchoServer>(log, engine, options);
        server->start();
    }
    // Shutdown runs in reverse: the server first, then the engine, then the pool it runs on.
    ~VornEcho()
    {
        server->stop();
        engine->stop();
        pool->stop();
    }
    int port() { return server->port(); }
};

// ---- the plain Asio peer ----------------------------------------------------------------------

class AsioSession : public std::enable_shared_from_this<AsioSession> {
public:
    // A session must be owned by a shared_ptr before read() is called, since each handler holds
    // shared_from_this(); once an error ends the read/write chain, the last reference goes and the
    // socket is closed.
    explicit AsioSession(boost::asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
    void read()
    {
        m_socket.async_read_some(boost::asio::buffer(m_data),
                                 [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                     if (!ec) {
                                         self->write(n);
                                     }
                                 });
    }

private:
    // Writes back exactly the n bytes the last read returned, then reads again.
    void write(size_t n)
    {
        boost::asio::async_write(m_socket, boost::asio::buffer(m_data, n),
                                 [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                     if (!ec) {
                                         self->read();
                                     }
                                 });
    }
    boost::asio::ip::tcp::socket m_socket;
    std::array<unsigned char, 4096> m_data{};
};

// One io_context per core, each run by one thread, connections spread round robin: the usual way
// to scale an Asio server over cores.
struct AsioEcho {
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<std::thread> threads;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    size_t next = 0;

    AsioEcho()
    {
        // At least two contexts, even if hardware_concurrency() reports 0 or 1.
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        }
        // Binding to port 0 lets the system pick a free port, which port() reads back.
        acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
            *contexts[0], boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
        // The first accept is queued before the threads start running the contexts.
        accept();
        for (auto& context : contexts) {
            threads.emplace_back([&context] {
                // The work guard keeps run() from returning while a context has nothing to do, as
                // the ones other than contexts[0] do before their first connection.
                auto guard = boost::asio::make_work_guard(*context);
                context->run();
            });
        }
    }
    // stop() makes each run() return despite its guard, so the joins finish.
    ~AsioEcho()
    {
        for (auto& context : contexts) {
            context->stop();
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    void accept()
    {
        // Round robin: with four contexts, connections go to 0, 1, 2, 3, 0 and so on; the socket
        // belongs to that context, so its session runs on that context's thread.
        boost::asio::io_context& target = *contexts[next++ % contexts.size()];
        acceptor->async_accept(target, [this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (!ec) {
                std::make_shared<AsioSession>(std::move(socket))->read();
                // The next accept is queued only after a successful one.
                accept();
            }
        });
    }
    int port() { return acceptor->local_endpoint().port(); }
};

// ---- load ------------------------------------------------------------------------------------

struct Result {
    double roundTripsPerSecond = 0;
    double descriptorsPerConnection = 0;
};

// False on a short send or receive; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and
// MSG_WAITALL waits for all 100 bytes unless an error or close comes first.
bool exchange(int fd, const char* message, char* reply)
{
    if (::send(fd, message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) {
        return false;
    }
    return ::recv(fd, reply, kMessage, MSG_WAITALL) == static_cast<ssize_t>(kMessage);
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // TCP_NODELAY sends each 100-byte message at once instead of holding it for coalescing.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

Result drive(int port, int clients)
{
    // before and during bracket the clients' own descriptors plus whatever the server opens for
    // them, since both servers run in this process.
    const int before = openDescriptors();
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        fds.push_back(connectTo(port));
    }
    // One round trip each, so that every connection is accepted and being served.
    char message[kMessage];
    std::fill(std::begin(message), std::end(message), 'm');
    char reply[kMessage];
    for (const int fd : fds) {
        exchange(fd, message, reply);
    }
    const int during = openDescriptors();

    // One thread per client, each running round trips back to back until stop is set or an
    // exchange fails; each adds its count to total once, at the end.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> total{0};
    std::vector<std::thread> threads;
    for (const int fd : fds) {
        threads.emplace_back([&, fd] {
            char out[kMessage];
            char in[kMessage];
            std::fill(std::begin(out), std::end(out), 'x');
            int64_t count = 0;
            while (!stop.load(std::memory_order_relaxed) && exchange(fd, out, in)) {
                ++count;
            }
            total += count;
        });
    }
    // The clock starts after all threads are spawned and stops after they are joined, so the last
    // round trips in flight are included.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const int fd : fds) {
        ::close(fd);
    }
    Result result;
    result.roundTripsPerSecond = static_cast<double>(total.load()) / seconds;
    // Subtracts the clients' own descriptors. Example: before 10, during 160, 50 clients gives
    // (160 − 10 − 50) / 50 = 2 per connection.
    result.descriptorsPerConnection = static_cast<double>(during - before - clients) / clients;
    return result;
}

// Floods of `clients` that connect at once, one after another: each client sends its message as it
// connects, takes the echo and closes. Returns the clients served per second from the first
// connect of each flood to its last echo.
double flood(int port, int clients, int floods)
{
    char message[kMessage];
    std::fill(std::begin(message), std::end(message), 'f');
    std::chrono::steady_clock::duration spent{};
    for (int round = 0; round < floods; ++round) {
        const auto started = std::chrono::steady_clock::now();
        // Every client connects and sends before any reply is read, so up to `clients` connections
        // wait at once.
        std::vector<pollfd> waiting;
        for (int i = 0; i < clients; ++i) {
            const int fd = connectTo(port);
            if (::send(fd, message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) {
                throw std::runtime_error("send failed");
            }
            waiting.push_back({fd, POLLIN, 0});
        }
        // received[i] tracks partial replies, since one recv may return fewer than 100 bytes.
        std::vector<size_t> received(waiting.size(), 0);
        size_t left = waiting.size();
        char reply[kMessage];
        while (left > 0) {
            // A timeout (0) or an error (negative) ends the run with an exception.
            if (::poll(waiting.data(), waiting.size(), 30000) <= 0) {
                throw std::runtime_error("the flood was not served within 30 s");
            }
            for (size_t i = 0; i < waiting.size(); ++i) {
                // poll ignores entries with a negative fd, so finished clients drop out of the
                // wait.
                if (waiting[i].fd < 0 || waiting[i].revents == 0) {
                    continue;
                }
                // Reads at most the bytes still owed; the reply's content is not checked.
                const ssize_t count = ::recv(waiting[i].fd, reply, kMessage - received[i], MSG_DONTWAIT);
                if (count > 0) {
                    received[i] += static_cast<size_t>(count);
                }
                // A return of 0 means the server closed, and any error other than EAGAIN or EINTR
                // is fatal; both throw.
                if (count <= 0 && !(count < 0 && (errno == EAGAIN || errno == EINTR))) {
                    throw std::runtime_error("a client of the flood was closed before its echo");
                }
                if (received[i] == kMessage) {
                    ::close(waiting[i].fd);
                    waiting[i].fd = -1;
                    --left;
                }
            }
        }
        // Only flood time is summed; the gaps between floods are not.
        spent += std::chrono::steady_clock::now() - started;
    }
    // Example: 500 clients × 20 floods taking 4 s in all gives 2500 clients per second.
    return static_cast<double>(clients) * floods / std::chrono::duration<double>(spent).count();
}

// Raises the soft descriptor limit to the hard one, since clients and server-side connections all
// hold descriptors in this one process.
void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_TcpEcho(benchmark::State& state)
{
    raiseDescriptorLimit();
    const int clients = static_cast<int>(state.range(0));
    Result vorn;
    Result asio;
    // Each server lives in its own scope, so it is torn down before the next starts; the Asio
    // server runs first.
    for (auto _ : state) {
        {
            AsioEcho server;
            asio = drive(server.port(), clients);
        }
        {
            VornEcho server;
            vorn = drive(server.port(), clients);
        }
    }
    state.counters["tcpserver_rt/s"] = vorn.roundTripsPerSecond;
    state.counters["asio_rt/s"] = asio.roundTripsPerSecond;
    // Above 1 means the Asio server made more round trips per second.
    state.counters["asio/tcpserver"] = asio.roundTripsPerSecond / vorn.roundTripsPerSecond;
    state.counters["tcpserver_fd/conn"] = vorn.descriptorsPerConnection;
    state.counters["asio_fd/conn"] = asio.descriptorsPerConnection;
}

void BM_TcpFlood(benchmark::State& state)
{
    raiseDescriptorLimit();
    const int clients = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    constexpr int kFloods = 20;
    double vorn = 0;
    double asio = 0;
    for (auto _ : state) {
        {
            AsioEcho server;
            asio = flood(server.port(), clients, kFloods);
        }
        {
            // workers comes from range(1), 8 in the registration, so most of the 500 clients wait
            // for a worker.
            VornEcho server(workers);
            vorn = flood(server.port(), clients, kFloods);
        }
    }
    state.counters["tcpserver_clients/s"] = vorn;
    state.counters["asio_clients/s"] = asio;
    state.counters["asio/tcpserver"] = asio / vorn;
}

} // namespace

// One iteration per case, on wall-clock time, since the load runs on many threads.
BENCHMARK(BM_TcpEcho)->Arg(1)->Arg(50)->Arg(250)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpFlood)->Args({500, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
