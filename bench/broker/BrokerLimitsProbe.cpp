// The broker's limits under load, against the real core and WebSocket server on loopback:
//   burst    - a stock python3-websockets subscriber reading flat out gets bursts of 500 and 5,000
//              1-KB messages: how many arrive (all, when a burst is not mistaken for a slow client);
//   replay   - the same subscriber misses 300 1-KB messages and comes back with lastMsgId: how many
//              the replay brings;
//   flood    - one connection makes N subscriptions on one condition (distinct values), takes them
//              back one by one, makes them again and leaves (its orphans expire in one upkeep pass),
//              while a second connection says hello over and over: the slowest hello answer is the
//              time the core was held for everyone;
//   reconnect  - the platform's messaging client against a python3-websockets broker that accepts
//              and closes at once: how many connections it makes in 30 s.
// Usage: bench_broker_limits [burst|replay|flood N...|reconnect]; without arguments all of them, the
// flood with 10000, 40000 and 80000.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>

#include <support/FreePort.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Requests.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace VornPlatform::Messaging::Broker;

using BenchSupport::freePort;

// A single topic "t" that authorizes every subscriber.
class Source : public ISource {
public:
    std::vector<TopicInfo> getTopics() override { return {TopicInfo{"t", 0, {}}}; }
    bool authorize(const std::string&, const Vorn::Variant&, const std::string&) override { return true; }
};

/// A running broker with the boot's settings; the flood asks for a short retention, so that its
/// orphans expire soon.
struct Broker {
    // Members are initialised in declaration order, so the log, pool, events and engine exist
    // before the constructor body uses them; the port is picked when the broker is made.
    std::shared_ptr<Vorn::Log::ILog> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::shared_ptr<Manager> core;
    std::shared_ptr<WebSocket::Broker> server;
    int port = freePort();

    // The upkeep period is a quarter of the retention, capped at 5000: the default 10000 gives
    // 2500, the flood's 2000 gives 500.
    explicit Broker(int64_t retention = 10000)
    {
        engine->start();
        engine->addQueue("platform/services", 10);
        Manager::Options options;
        options.retention = retention;
        options.upkeepPeriod = std::min<int64_t>(retention / 4, 5000);
        core = std::make_shared<Manager>(
            log, events,
            [this]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
                return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *engine, "platform/services",
                                                                         "Messaging Broker Manager event loop.");
            },
            options);
        core->addSource(std::make_shared<Source>());
        BrokerConfig config;
        config.port = port;
        config.sendPingsAutomatically = false;
        server = std::make_shared<WebSocket::Broker>(config, engine, log);
        core->addBroker(server);
        core->start();
        // Polled until the server listens, so the subscribers' connects do not fail.
        while (server->state() != WebSocket::Broker::Listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Torn down in order: the core, then the task engine, then the thread pool.
    ~Broker()
    {
        core->stop();
        engine->stop();
        pool->stop();
    }
    // Each message carries the kind that the subscriber filters on, a sequence number from 0 and
    // 1000 bytes of padding; each is parsed and sent on topic "t".
    void publish(const std::string& kind, int count)
    {
        const std::string pad(1000, 'x');
        for (int i = 0; i < count; ++i) {
            core->send("t", Vorn::Json::parse(R"({"kind":")" + kind + R"(","n":)" + std::to_string(i) + R"(,"pad":")" +
                                              pad + R"("})"));
        }
    }
    // Returns once the core's queued metric reads 0.
    void waitQuiet()
    {
        while (core->metrics().queued > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

/// A python3-websockets subscriber (the stock client, default settings): prints "subscribed",
/// then "got N last ID" once it has COUNT messages or none came for 5 s or the broker closed.
const char* subscriberScript = R"PY(
import asyncio, json, sys, websockets
async def main(port, kind, count, last):
    got, last_id = 0, 0
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        data = {"topic": "t", "filter": [{"op": "=", "value": kind, "param": "kind"}], "authToken": ""}
        if last:
            data["lastMsgId"] = last
        await ws.send(json.dumps({"opcode": 100, "requestId": "s", "data": data}))
        await ws.recv()
        print("subscribed", flush=True)
        try:
            while got < count:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 5))
                if frame["opcode"] == 1:
                    got += 1
                    last_id = frame["data"]["id"]
        except Exception:
            pass
    print("got", got, "last", last_id, flush=True)
asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
)PY";

// Runs the Python subscriber under popen and reads its standard output; the constructor blocks
// until "subscribed", so the subscription exists before anything is published.
struct Subscriber {
    FILE* pipe = nullptr;
    Subscriber(int port, const std::string& kind, int count, int64_t last)
    {
        // The script is written into the temporary directory on each construction, replacing the
        // file left by the last one.
        const std::string script = (std::filesystem::temp_directory_path() / "broker_limits_subscriber.py").string();
        if (FILE* file = std::fopen(script.c_str(), "w")) {
            std::fputs(subscriberScript, file);
            std::fclose(file);
        }
        const std::string command = "/usr/bin/python3 " + script + " " + std::to_string(port) + " " + kind + " " +
                                    std::to_string(count) + " " + std::to_string(last);
        pipe = ::popen(command.c_str(), "r");
        waitFor("subscribed");
    }
    // Returns the first line that starts with `word`, skipping the others, or an empty string once
    // the output ends.
    std::string waitFor(const std::string& word)
    {
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            if (std::string(line).rfind(word, 0) == 0) {
                return line;
            }
        }
        return {};
    }
    /// {received, last message id}
    std::pair<int, int64_t> result()
    {
        // pclose waits for the script to end; when no "got" line came, sscanf matches nothing and
        // both values stay 0.
        const std::string line = waitFor("got");
        ::pclose(pipe);
        int got = 0;
        long long last = 0;
        std::sscanf(line.c_str(), "got %d last %lld", &got, &last);
        return {got, last};
    }
};

void burst()
{
    // A fresh broker for each burst size, so the dropped count printed belongs to that burst
    // alone.
    for (const int count : {500, 5000}) {
        Broker broker;
        Subscriber subscriber(broker.port, "burst", count, 0);
        broker.publish("burst", count);
        const auto [got, last] = subscriber.result();
        std::printf("burst %d x 1 KB: delivered %d (dropped %lld)\n", count, got,
                    static_cast<long long>(broker.core->metrics().dropped));
    }
}

// The first subscriber takes one message to learn its id; once it has gone, 300 messages are
// published with no subscriber on the kind, and a second subscriber asks for what came after that
// id.
void replay()
{
    Broker broker;
    int64_t seen = 0;
    {
        Subscriber first(broker.port, "replay", 1, 0);
        broker.publish("replay", 1);
        seen = first.result().second;
    }
    // Waits until the first subscriber's connection is gone, so that the 300 messages find no live
    // subscriber.
    while (broker.core->metrics().connections > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    broker.publish("replay", 300);
    // The core has handled all 300 before the second subscriber asks for the replay.
    broker.waitQuiet();
    Subscriber second(broker.port, "replay", 300, seen);
    std::printf("replay 300 x 1 KB: delivered %d\n", second.result().first);
}

using Stream = websocket::stream<tcp::socket>;

// A blocking TCP connect and WebSocket handshake to the broker on loopback.
std::unique_ptr<Stream> connect(asio::io_context& io, int port)
{
    auto ws = std::make_unique<Stream>(io);
    tcp::resolver resolver(io);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws->handshake("127.0.0.1", "/");
    return ws;
}

// Reads exactly one frame and returns its text.
std::string readText(Stream& ws)
{
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

/// Subscribes `count` times (pipelined); the ids of the subscriptions made, the refused ones left out.
std::vector<int64_t> subscribeMany(Stream& ws, int count)
{
    // A second thread writes the requests while this thread reads the replies, so requests are
    // pipelined; the stream has one writer and one reader. Each request filters "a" on its own
    // value i.
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            ws.write(asio::buffer(R"({"opcode":100,"requestId":"s","data":{"topic":"t","filter":[{"op":"=","value":)" +
                                  std::to_string(i) + R"(,"param":"a"}],"authToken":""}})"));
        }
    });
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
        const Vorn::Variant reply = Vorn::Json::parse(readText(ws));
        // Reads one reply per request; a reply with opcode 3 carries the new subscription's id in
        // data, any other reply is read and left out.
        if (static_cast<int>(reply["opcode"]) == 3) {
            ids.push_back(static_cast<int64_t>(reply["data"]));
        }
    }
    writer.join();
    return ids;
}

void flood(int count)
{
    // Retention 2000 gives an upkeep period of 500, so the orphans go soon after they expire.
    Broker broker(2000);
    asio::io_context io;
    auto flooder = connect(io, broker.port);
    auto greeter = connect(io, broker.port);
    std::atomic<bool> done{false};
    std::atomic<int64_t> slowestUs{0};
    // Sends a hello, blocks for one reply and keeps the slowest round trip in microseconds, with a
    // 5 ms pause between hellos; only this thread raises slowestUs and only phaseDone resets it.
    std::thread hellos([&] {
        const std::string hello = R"({"opcode":200,"requestId":"h","data":{"clientId":"greeter","clientVersion":"1",)"
                                  R"("authToken":"","supportedCommands":[],"additionalInfo":null}})";
        while (!done) {
            const auto sent = Clock::now();
            greeter->write(asio::buffer(hello));
            readText(*greeter);
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
            slowestUs = std::max<int64_t>(slowestUs, took);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto started = Clock::now();
    std::vector<double> phases; // the slowest hello of each phase, ms
    // exchange(0) reads and resets the maximum, so each phase gets the slowest hello since the
    // phase before.
    const auto phaseDone = [&] { phases.push_back(static_cast<double>(slowestUs.exchange(0)) / 1000.0); };
    const std::vector<int64_t> ids = subscribeMany(*flooder, count);
    phaseDone();
    // Unsubscribes (opcode 101) each accepted id from a second thread while this thread reads one
    // reply per id.
    std::thread writer([&] {
        for (const int64_t id : ids) {
            flooder->write(asio::buffer(R"({"opcode":101,"requestId":"u","data":{"id":)" + std::to_string(id) + "}}"));
        }
    });
    for (size_t i = 0; i < ids.size(); ++i) {
        readText(*flooder);
    }
    writer.join();
    phaseDone();
    const size_t again = subscribeMany(*flooder, count).size();
    phaseDone();
    beast::error_code ignored;
    // Closing the socket without unsubscribing leaves the second round's subscriptions to the core
    // as orphans.
    flooder->next_layer().close(ignored);
    // The orphans expire with retention and go in one upkeep pass.
    while (broker.core->metrics().subscriptions > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Measured from the first subscribe until no subscription is left.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    done = true;
    hellos.join();
    // The fourth phase, recorded after the hello thread has stopped, covers the wait for the
    // orphans to expire.
    phaseDone();
    std::printf(
        "flood %d subscriptions (%zu accepted, %zu on the second round): slowest hello %.1f ms "
        "(subscribing %.1f, unsubscribing %.1f, subscribing again %.1f, orphans expiring %.1f), all in %lld ms\n",
        count, ids.size(), again, *std::max_element(phases.begin(), phases.end()), phases[0], phases[1], phases[2],
        phases[3], static_cast<long long>(took));
}

/// Accepts each upgrade and closes at once; counts the connections of `seconds` and prints them.
const char* acceptAndCloseScript = R"PY(
import asyncio, sys, websockets
async def main(port, seconds):
    count = 0
    async def handler(ws, *args):
        nonlocal count
        count += 1
    async with websockets.serve(handler, "127.0.0.1", port):
        print("listening", flush=True)
        await asyncio.sleep(seconds)
    print("connections", count, flush=True)
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
)PY";

// Answers every call with an empty Variant.
class NoCalls : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
};

void reconnect()
{
    // The Python broker accepts for this many seconds and then prints how many connections it
    // took.
    constexpr int seconds = 30;
    const int port = freePort();
    const std::string script = (std::filesystem::temp_directory_path() / "broker_limits_accept_close.py").string();
    if (FILE* file = std::fopen(script.c_str(), "w")) {
        std::fputs(acceptAndCloseScript, file);
        std::fclose(file);
    }
    FILE* server = ::popen(
        ("/usr/bin/python3 " + script + " " + std::to_string(port) + " " + std::to_string(seconds)).c_str(), "r");
    char line[256];
    // Blocks until the Python broker prints "listening", so the client's first connect finds it.
    while (std::fgets(line, sizeof line, server) != nullptr && std::string(line).rfind("listening", 0) != 0) {
    }
    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    engine->start();
    // Queues for the platform's services and for the messaging client's connections, both used by
    // the client below.
    engine->addQueue("platform/services", 4);
    engine->addQueue("messagingClientConnections", 4);
    NoCalls calls;
    VornPlatform::Messaging::Client::Manager client(VornPlatform::Messaging::Client::Manager::Options{}, log, engine,
                                                    calls);
    client.start();
    // One hello request to the accept-and-close broker; the connections counted are the client's
    // attempts to reach it.
    client.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(port) + "/"),
                      std::make_shared<VornPlatform::Messaging::Client::HelloRequest>(
                          VornPlatform::Messaging::Client::HelloData{"probe", "1", "Probe", {}, Vorn::Variant()}));
    int count = 0;
    // Blocks until the Python broker prints its count, about 30 s later; the client is stopped
    // only after that.
    while (std::fgets(line, sizeof line, server) != nullptr) {
        if (std::sscanf(line, "connections %d", &count) == 1) {
            break;
        }
    }
    ::pclose(server);
    client.stop();
    engine->stop();
    pool->stop();
    std::printf("reconnect to an accept-and-close broker: %d connections in %d s\n", count, seconds);
}

} // namespace

namespace {

// Prints the refused argument and the usage on standard error and returns exit status 2.
int usage(const char* refused)
{
    std::fprintf(stderr,
                 "bench_broker_limits: unknown argument: %s\n"
                 "Usage: bench_broker_limits [burst|replay|flood [N...]|reconnect]\n"
                 "  without arguments all of them, the flood with 10000, 40000 and 80000 subscriptions\n",
                 refused);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // A runner's options (--benchmark_*) are refused, not taken for a mode that matches nothing:
    // printing nothing and ending with 0 would look like a pass.
    const std::string mode = argc > 1 ? argv[1] : "all";
    // Any first argument other than the four modes is refused, "--benchmark_*" options included.
    if (mode != "all" && mode != "burst" && mode != "replay" && mode != "flood" && mode != "reconnect") {
        return usage(argv[1]);
    }
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long count = std::strtol(argv[i], &end, 10);
        // Extra arguments are taken only after "flood", and only as a whole decimal number from 1
        // to 10000000.
        if (mode != "flood" || *end != '\0' || count <= 0 || count > 10000000) {
            return usage(argv[i]);
        }
        counts.push_back(static_cast<int>(count));
    }
    if (mode == "burst" || mode == "all") {
        burst();
    }
    if (mode == "replay" || mode == "all") {
        replay();
    }
    if (mode == "flood" || mode == "all") {
        if (counts.empty()) {
            // The flood's default sizes, used when no count was given, as with no arguments at
            // all.
            counts = {10000, 40000, 80000};
        }
        for (const int count : counts) {
            flood(count);
        }
    }
    if (mode == "reconnect" || mode == "all") {
        reconnect();
    }
    return 0;
}
