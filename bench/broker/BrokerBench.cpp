// The broker's fan-out beside nats-server's, in one run and with one client:
//   VornBroker - the platform's broker core and WebSocket server; the publisher hands messages to
//                the core as the "Messages" service does (JSON text parsed, then send);
//   NatsServer - nats-server (Debian) with its WebSocket listener on loopback; the publisher is a
//                WebSocket client speaking NATS's text protocol (PUB), the subscribers SUB.
// 100 subscribers on one topic, 256-byte messages. The publisher keeps at most `window` messages
// in flight (published, not yet received by every subscriber), so neither side drops slow
// consumers. Counters: deliveries_per_s, p50_us and p99_us (publish to receipt), lost.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>

#include <support/FreePort.h>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawnp so that nats-server inherits the benchmark's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<tcp, asio::io_context::executor_type, beast::unlimited_rate_policy>;

constexpr int subscriberCount = 100;
/// Messages per run; BENCH_BROKER_MESSAGES sets another count for both sides (longer runs to profile).
const int messageCount = [] {
    const char* text = std::getenv("BENCH_BROKER_MESSAGES");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 4000;
}();
// Publishing message i waits until at least (i - window) * subscriberCount deliveries are counted.
// Example: message 100 waits for 36 * 100 = 3600 deliveries; for the first 64 messages the bound
// is zero or below, so they go out at once.
constexpr int window = 64;
constexpr size_t messageSize = 256;
/// Client threads, each with its own loop and an equal share of the subscribers (no loop shared
/// between threads, so they do not contend for it); BENCH_BROKER_CLIENT_THREADS sets another count.
const int clientThreads = [] {
    const char* text = std::getenv("BENCH_BROKER_CLIENT_THREADS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 2;
}();

using BenchSupport::freePort;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/// {"t":<publish time ns>,"p":"xxx..."}: exactly 256 bytes.
std::string payload()
{
    // The prefix is {"t": and the publish time in ns, then ,"p":". The x padding fills the text to
    // 254 bytes, and the closing two characters bring it to 256.
    std::string text = "{\"t\":" + std::to_string(nowNs()) + ",\"p\":\"";
    text.append(messageSize - text.size() - 2, 'x');
    return text + "\"}";
}

/// The publish time in the first "t": after `from`.
int64_t publishTime(std::string_view text, size_t from)
{
    const size_t at = text.find("\"t\":", from);
    // Yields 0 when no "t": follows `from`; otherwise strtoll reads the digits just after the
    // four-character key.
    return at == std::string_view::npos ? 0 : std::strtoll(text.data() + at + 4, nullptr, 10);
}

/// What every subscriber connection shares: the delivery count and the latencies.
struct Tally {
    // Added to by every client thread with relaxed increments and read by the publisher for the
    // window; latencies are only touched under the mutex, in flush.
    std::atomic<int64_t> delivered{0};
    std::mutex mutex;
    std::vector<int64_t> latencies;
};

/// One subscriber: reads frames and counts the deliveries in them; `protocol` decides how a frame
/// reads (a broker message frame, or NATS text that may hold several MSG blocks).
class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    enum Protocol { Vorn, Nats };

    // The stream runs on the given loop's executor, so its asynchronous reads complete on the
    // thread that runs that loop.
    Subscriber(asio::io_context& io, Protocol protocol, Tally& tally)
        : m_ws(io.get_executor()), m_protocol(protocol), m_tally(tally)
    {
    }

    /// Connects, subscribes and waits for the confirmation (blocking, before the loop runs).
    void open(int port)
    {
        tcp::resolver resolver(m_ws.get_executor().context());
        beast::get_lowest_layer(m_ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
        m_ws.handshake("127.0.0.1", "/");
        // Reserved so that recording latencies during the run does not reallocate up to
        // messageCount entries.
        m_latencies.reserve(messageCount);
        if (m_protocol == Vorn) {
            write(R"({"opcode":100,"requestId":"s","data":{"topic":"bench","filter":[],"authToken":""}})");
            readUntil(R"("opcode":3)");
        } else {
            readUntil("INFO");
            write("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB bench 1\r\nPING\r\n");
            readUntil("PONG");
        }
    }
    void start() { read(); }
    void close()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }
    void flush()
    {
        std::lock_guard lock(m_tally.mutex);
        m_tally.latencies.insert(m_tally.latencies.end(), m_latencies.begin(), m_latencies.end());
        m_latencies.clear();
    }

private:
    void write(const std::string& text)
    {
        m_ws.text(true);
        m_ws.write(asio::buffer(text));
    }
    // Frames without the marker are read and dropped.
    void readUntil(const std::string& marker)
    {
        for (;;) {
            m_ws.read(m_buffer);
            const std::string text = beast::buffers_to_string(m_buffer.data());
            m_buffer.consume(m_buffer.size());
            if (text.find(marker) != std::string::npos) {
                return;
            }
        }
    }
    // Each completed read handles its frame and starts the next read; the captured shared pointer
    // keeps the subscriber alive while a read is pending. On an error, such as the socket closed
    // by close(), the chain ends and the loop runs out of this subscriber's work.
    void read()
    {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code error, size_t) {
            if (!error) {
                self->onFrame();
                self->read();
            }
        });
    }
    // A broker frame is one message, whose publish time is the first "t": after "params":. A NATS
    // frame can hold several MSG blocks, each timed and counted. Example: a frame with two MSG
    // blocks records two latencies and adds 2 to the delivery count.
    void onFrame()
    {
        const int64_t received = nowNs();
        const auto data = m_buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        int64_t count = 0;
        if (m_protocol == Vorn) {
            m_latencies.push_back(received - publishTime(text, text.find("\"params\":")));
            count = 1;
        } else {
            for (size_t at = text.find("MSG "); at != std::string_view::npos; at = text.find("MSG ", at + 4)) {
                m_latencies.push_back(received - publishTime(text, at));
                ++count;
            }
        }
        // Emptied so that the next read starts with an empty buffer.
        m_buffer.consume(m_buffer.size());
        // Counted after the latencies are recorded, so the publisher's window sees a delivery only
        // once it is fully handled.
        m_tally.delivered.fetch_add(count, std::memory_order_relaxed);
    }

    websocket::stream<Stream> m_ws;
    beast::flat_buffer m_buffer;
    Protocol m_protocol;
    Tally& m_tally;
    // Written only on this subscriber's loop thread during the run and moved into the tally by
    // flush after that thread has ended, so it needs no lock.
    std::vector<int64_t> m_latencies;
};

/// Runs the subscribers, lets `publish(i)` publish message i under the window, reports counters.
void fanOut(benchmark::State& state, Subscriber::Protocol protocol, int port, const std::function<void(int)>& publish)
{
    // Each iteration builds fresh loops and connections, so nothing from one run carries into the
    // next.
    for (auto _ : state) {
        Tally tally;
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (int i = 0; i < clientThreads; ++i) {
            // Concurrency hint 1: each loop is run by exactly one thread.
            loops.push_back(std::make_unique<asio::io_context>(1));
        }
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        for (int i = 0; i < subscriberCount; ++i) {
            // Subscribers go to the loops round robin: subscriber i on loop i % clientThreads, so
            // with the default 2 threads each loop holds 50.
            subscribers.push_back(std::make_shared<Subscriber>(*loops[i % clientThreads], protocol, tally));
            // open blocks before the loop threads start; start only queues the first read, which
            // runs once its loop runs.
            subscribers.back()->open(port);
            subscribers.back()->start();
        }
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        std::vector<std::thread> threads;
        for (auto& loop : loops) {
            // The guard keeps run() from returning while a loop has no pending handler; it is
            // dropped only at the end of the run.
            guards.push_back(asio::make_work_guard(*loop));
            threads.emplace_back([&io = *loop] { io.run(); });
        }
        const int64_t expected = static_cast<int64_t>(messageCount) * subscriberCount;
        const auto began = Clock::now();
        for (int i = 0; i < messageCount; ++i) {
            while (tally.delivered.load(std::memory_order_relaxed) <
                   static_cast<int64_t>(i - window) * subscriberCount) {
                std::this_thread::yield();
            }
            publish(i);
        }
        // Waits up to 30 s for the rest; the measured time includes this wait, so missing
        // deliveries lengthen it and lower deliveries_per_s.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (tally.delivered.load() < expected && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        for (size_t i = 0; i < subscribers.size(); ++i) {
            // Each close is posted to the subscriber's own loop, so the socket is closed on the
            // thread that reads it; the pending read then fails and its chain ends.
            asio::post(*loops[i % clientThreads], [subscriber = subscribers[i]] { subscriber->close(); });
        }
        // Without the guards each run() returns once its subscribers' read chains have ended, so
        // the joins below can finish.
        guards.clear();
        for (auto& thread : threads) {
            thread.join();
        }
        // Flushed only after the joins, so no loop thread still writes a subscriber's latencies.
        for (auto& subscriber : subscribers) {
            subscriber->flush();
        }
        std::sort(tally.latencies.begin(), tally.latencies.end());
        // Takes the entry at index p * (n - 1), truncated, and turns ns into µs. Example: 400000
        // latencies give index 395999 for p99 and 199999 for p50.
        const auto percentile = [&](double p) {
            return tally.latencies.empty()
                       ? 0.0
                       : static_cast<double>(tally.latencies[static_cast<size_t>(p * (tally.latencies.size() - 1))]) /
                             1000.0;
        };
        state.counters["deliveries_per_s"] = static_cast<double>(tally.delivered.load()) / seconds;
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
        // Deliveries expected minus those counted; 0 when every message reached every subscriber
        // within the deadline.
        state.counters["lost"] = static_cast<double>(expected - tally.delivered.load());
    }
}

// A single topic "bench" that authorizes every subscriber.
class BenchSource : public VornPlatform::Messaging::Broker::ISource {
public:
    std::vector<VornPlatform::Messaging::Broker::TopicInfo> getTopics() override { return {{"bench", 0, {}}}; }
    bool authorize(const std::string&, const Vorn::Variant&, const std::string&) override { return true; }
};

void VornBroker(benchmark::State& state)
{
    using namespace VornPlatform::Messaging::Broker;
    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    engine->start();
    engine->addQueue("platform/services", 10);
    // The core is given a factory that makes its event-loop helper on the "platform/services"
    // queue added just above.
    auto core = std::make_shared<Manager>(
        log, events,
        [log, engine]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
            return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *engine, "platform/services", "loop");
        },
        Manager::Options{});
    BrokerConfig config;
    config.port = freePort();
    // With pings off, the subscribers' frames hold only the benchmark's messages and subscription
    // replies.
    config.sendPingsAutomatically = false;
    core->addSource(std::make_shared<BenchSource>());
    auto server = std::make_shared<WebSocket::Broker>(config, engine, log);
    core->addBroker(server);
    core->start();
    // Polled until the server listens, so the subscribers' blocking connects do not fail.
    while (server->state() != WebSocket::Broker::Listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each publish stamps a fresh payload, parses the JSON text and sends the result on "bench";
    // the message index is not used.
    fanOut(state, Subscriber::Vorn, config.port, [&](int) { core->send("bench", Vorn::Json::parse(payload())); });
    // Torn down in order: the core, then the task engine, then the thread pool.
    core->stop();
    core.reset();
    engine->stop();
    pool->stop();
}

void NatsServer(benchmark::State& state)
{
    const int port = freePort();
    const int wsPort = freePort();
    // A configuration file named after this process's id, with the client port and the WebSocket
    // port both on loopback and the WebSocket listener without TLS.
    const std::string conf = "/tmp/bench_broker_nats_" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "listen: 127.0.0.1:" << port << "\nwebsocket {\n  listen: \"127.0.0.1:" << wsPort
                        << "\"\n  no_tls: true\n}\n";
    pid_t pid = 0;
    std::vector<std::string> words = {"nats-server", "-c", conf};
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for nats-server; a non-zero result means the process could not be
    // started, and the benchmark is skipped.
    if (::posix_spawnp(&pid, "nats-server", nullptr, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("nats-server could not be started (Debian package nats-server)");
        return;
    }
    // The publisher: a WebSocket client of its own; waiting for the listener to come up.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> publisher(io);
    // Retried every 25 ms until the server's WebSocket listener answers; after 201 failed attempts
    // the benchmark is skipped and the server stopped.
    for (int attempt = 0;; ++attempt) {
        try {
            tcp::resolver resolver(io);
            beast::get_lowest_layer(publisher).connect(resolver.resolve("127.0.0.1", std::to_string(wsPort)));
            publisher.handshake("127.0.0.1", "/");
            break;
        } catch (const std::exception& error) {
            if (attempt == 200) {
                state.SkipWithError(error.what());
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
                return;
            }
            beast::error_code ignored;
            // Closed before the next attempt, so that each connect starts on a fresh socket.
            beast::get_lowest_layer(publisher).socket().close(ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    publisher.text(true);
    // With verbose false, the server answers publishes without +OK lines; the publisher never
    // reads its stream.
    publisher.write(asio::buffer(std::string("CONNECT {\"verbose\":false,\"pedantic\":false}\r\n")));
    fanOut(state, Subscriber::Nats, wsPort, [&](int) {
        // A PUB names the subject and the byte count, 256 here, which matches the payload's size;
        // writes come from the benchmark thread only.
        const std::string message = "PUB bench " + std::to_string(messageSize) + "\r\n" + payload() + "\r\n";
        publisher.write(asio::buffer(message));
    });
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::unlink(conf.c_str());
}

} // namespace

// Each side runs twice, once as VornBroker or NatsServer and once under an "/again" name, each
// time one iteration in real time.
BENCHMARK(VornBroker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NatsServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(VornBroker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Name("VornBroker/again");
BENCHMARK(NatsServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Name("NatsServer/again");

BENCHMARK_MAIN();
