// The WebSocket server in front of a running core: the frame protocol answer by answer, admission,
// plain HTTP, back-pressure and the server's own start and stop.
#include "../BrokerTestSupport.h"
#include "support/HostileClient.h"
#include "support/ManualClock.h"
#include "WsClient.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Socket/SendQueueReport.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>
#include <VornPlatform/Messaging/Broker/WebSocket/FrameHandler.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <poll.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
using Test::WsClient;
using Vorn::Test::residentBytes;
using Vorn::Test::waitFor;

struct WebSocketTest : Test::CoreFixture {
    BrokerConfig config;
    std::shared_ptr<WebSocket::Broker> server;

    void SetUp() override
    {
        config.port = Vorn::Test::freeTcpPort();
        config.sendPingsAutomatically = false;
        config.version = "9.9.0.1";
        config.allowedOrigins = {"http://localhost:8080"};
        if (shortGrace) {
            config.slowClientGrace = 2000;
        }
        CoreFixture::SetUp();
        core->start();
        ASSERT_TRUE(waitFor([&] { return server->state() == WebSocket::Broker::Listening; }));
    }
    std::shared_ptr<IBroker> makeTransport() override
    {
        server = std::make_shared<WebSocket::Broker>(config, engine, log, serverTime);
        return server;
    }
    Manager::Options coreOptions() override
    {
        Manager::Options options = shortOptions();
        options.maxSubscriptionsPerConnection = subscriptionLimit;
        return options;
    }
    static constexpr int64_t subscriptionLimit = 6;
    /// A backlog is cut after 2 s instead of 10: for speed, where the bounds in bytes are not the point.
    bool shortGrace = true;
    /// What the server times its limits on; the system's clocks when empty.
    std::shared_ptr<Vorn::TimeSource> serverTime;
    std::unique_ptr<WsClient> connect() { return std::make_unique<WsClient>("127.0.0.1", config.port); }
    /// Sends a frame and reads the answer.
    static std::string ask(WsClient& client, const std::string& frame)
    {
        client.sendText(frame);
        return client.read().value_or("<no answer>");
    }
    /// The id a subscribe reply carries.
    static int64_t subscribe(WsClient& client, const std::string& data)
    {
        const Vorn::Variant reply =
            Vorn::Json::parse(ask(client, R"({"opcode":100,"requestId":"s","data":)" + data + "}"));
        return static_cast<int64_t>(reply["data"]);
    }
};

TEST_F(WebSocketTest, AnswersEveryFrame)
{
    auto client = connect();
    auto other = connect();
    const int64_t foreign = subscribe(*other, R"({"topic":"t","filter":[],"authToken":""})");
    const std::string internal = R"({"opcode":2,"requestId":null,"data":{"code":3,"msg":"Internal error"}})";
    struct Case {
        std::string frame;
        std::string answer; ///< "#" stands for the new subscription id
    };
    const std::vector<Case> cases = {
        {R"({"opcode":100,"requestId":"r1","data":{"topic":"t","filter":[],"authToken":""}})",
         R"({"opcode":3,"requestId":"r1","data":#})"},
        {R"({"opcode":100,"requestId":"","data":{"topic":"t","filter":[],"authToken":"","lastMsgId":null}})",
         R"({"opcode":3,"requestId":"","data":#})"},
        {R"({"opcode":100,"data":{"topic":"t","filter":[],"authToken":""}})",
         R"({"opcode":3,"requestId":null,"data":#})"},
        {R"({"opcode":100,"requestId":"r2","data":{"topic":"t","filter":[{"op":"<","value":1,"param":"a"}],"authToken":""}})",
         R"({"opcode":2,"requestId":"r2","data":{"code":4,"msg":"Filter syntax error: Invalid operator: <"}})"},
        {R"({"opcode":100,"requestId":"r3","data":{"topic":"nope","filter":[],"authToken":""}})",
         R"({"opcode":2,"requestId":"r3","data":{"code":2,"msg":"Unknown topic 'nope'"}})"},
        {R"({"opcode":100,"requestId":"r4","data":{"topic":"t","filter":[],"authToken":"deny"}})",
         R"({"opcode":2,"requestId":"r4","data":{"code":1,"msg":"Authorization failed"}})"},
        {R"({"opcode":101,"requestId":"u1","data":{"id":)" + std::to_string(foreign) + "}}",
         R"({"opcode":2,"requestId":"u1","data":{"code":5,"msg":"Unknown subscription ID"}})"},
        {R"({"opcode":100,"requestId":"r5","data":{"topic":"t","filter":[]}})", internal},
        {R"({"opcode":200,"requestId":"h0","data":{"clientId":"X","clientVersion":"1","supportedCommands":[],"additionalInfo":null}})",
         internal},
        {"this is not json", internal},
        {R"({"opcode":7,"requestId":"x","data":{}})", internal},
        {R"({"opcode":1,"requestId":"x","data":{}})", internal},
        {R"({"opcode":4,"requestId":"x","data":{}})", internal},
        {R"({"requestId":"x","data":{}})", internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::string answer = ask(*client, c.frame);
        std::string expected = c.answer;
        if (const size_t hash = expected.find('#'); hash != std::string::npos) {
            const Vorn::Variant parsed = Vorn::Json::parse(answer);
            ASSERT_TRUE(parsed["data"].isInteger()) << answer;
            expected.replace(hash, 1, std::to_string(static_cast<int64_t>(parsed["data"])));
        }
        EXPECT_EQ(answer, expected);
    }
    // A binary message: error 3, and the connection stays usable.
    client->sendBinary("\x01\x02");
    EXPECT_EQ(client->read().value_or(""), internal);
    const int64_t own = subscribe(*client, R"({"topic":"t","filter":[],"authToken":""})");
    EXPECT_EQ(ask(*client, R"({"opcode":101,"requestId":"u2","data":{"id":)" + std::to_string(own) + "}}"),
              R"({"opcode":3,"requestId":"u2","data":null})");
    EXPECT_NE(
        log->getAndClear().find("Error while processing a message | error=Unexpected WebSocket OpCode | opCode=2"),
        std::string::npos);
}

TEST_F(WebSocketTest, DeliversMessagesAndCarriesCommands)
{
    auto client = connect();
    EXPECT_EQ(ask(*client,
                  R"({"opcode":200,"requestId":"h","data":{"clientId":"Printer-7","clientVersion":"2",)"
                  R"("authToken":"","supportedCommands":["vorn.releaseClientSpoolingJob"],"additionalInfo":{}}})"),
              R"({"opcode":3,"requestId":"h","data":{"version":"9.9.0.1"}})");
    const int64_t subscription =
        subscribe(*client, R"({"topic":"t","filter":[{"op":"=","value":1,"param":"k"}],"authToken":""})");
    core->send("t", Vorn::Json::parse(R"({"k":2})"));
    core->send("t", Vorn::Json::parse(R"({"k":1,"s":"x"})"));
    const Vorn::Variant message = Vorn::Json::parse(client->read().value_or("{}"));
    EXPECT_EQ(static_cast<int>(message["opcode"]), 1);
    EXPECT_TRUE(message["requestId"].isNull());
    EXPECT_EQ(static_cast<int64_t>(message["data"]["subscriptionId"]), subscription);
    EXPECT_EQ(static_cast<std::string>(message["data"]["topic"]), "t");
    EXPECT_EQ(message["data"]["params"].toJson(), R"({"k":1,"s":"x"})");

    // The client id arrived lower-cased; the command frame's requestId is the command id.
    std::mutex mutex;
    std::vector<Result> results;
    const auto sendCommand = [&] {
        auto command = std::make_shared<Command>();
        command->clientId = "printer-7";
        command->callback = [&](int64_t, const Result& result) {
            std::lock_guard lock(mutex);
            results.push_back(result);
        };
        return core->sendCommand(command, std::nullopt);
    };
    const int64_t first = sendCommand();
    const Vorn::Variant frame = Vorn::Json::parse(client->read().value_or("{}"));
    EXPECT_EQ(static_cast<int>(frame["opcode"]), 4);
    EXPECT_EQ(static_cast<std::string>(frame["requestId"]), std::to_string(first));
    EXPECT_EQ(static_cast<std::string>(frame["data"]["type"]), "vorn.releaseClientSpoolingJob");
    client->sendText(R"({"opcode":5,"requestId":")" + std::to_string(first) + R"(","data":null})");
    client->sendText(R"({"opcode":3,"requestId":")" + std::to_string(first) +
                     R"(","data":{"commandResult":0,"commandData":{"pages":3}}})");
    const int64_t second = sendCommand();
    client->read();
    client->sendText(R"({"opcode":2,"requestId":")" + std::to_string(second) + R"(","data":{"why":"jammed"}})");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return results.size() == 2;
    }));
    EXPECT_EQ(results[0].value, Result::Ok);
    EXPECT_EQ(results[0].data.toJson(), R"({"pages":3})");
    EXPECT_EQ(results[1].value, Result::UnrecoverableError);
    EXPECT_EQ(results[1].data.toJson(), R"({"why":"jammed"})");
}

TEST_F(WebSocketTest, ABurstReachesEverySubscriberWholeAndInOrder)
{
    // Many messages handed over together and sent to each client in few sends: every client gets
    // each of its messages once, in publishing order, each in a frame of its own.
    auto all = connect();
    auto even = connect();
    const int64_t allId = subscribe(*all, R"({"topic":"t","filter":[],"authToken":""})");
    const int64_t evenId =
        subscribe(*even, R"({"topic":"t","filter":[{"op":"=","value":0,"param":"odd"}],"authToken":""})");
    constexpr int count = 600;
    for (int i = 0; i < count; ++i) {
        core->send("t", Vorn::Json::parse(R"({"n":)" + std::to_string(i) + R"(,"odd":)" + std::to_string(i % 2) + "}"));
    }
    const auto expect = [](WsClient& client, int64_t subscription, int first, int step) {
        for (int i = first; i < count; i += step) {
            const Vorn::Variant message = Vorn::Json::parse(client.read().value_or("{}"));
            ASSERT_EQ(static_cast<int64_t>(message["data"]["subscriptionId"]), subscription);
            ASSERT_EQ(static_cast<int>(message["data"]["params"]["n"]), i);
        }
    };
    expect(*all, allId, 0, 1);
    expect(*even, evenId, 0, 2);
    EXPECT_FALSE(all->read(std::chrono::milliseconds(50)).has_value());
    EXPECT_EQ(core->metrics().dropped, 0);
}

TEST_F(WebSocketTest, RefusesForeignOriginsAndAnswersPlainHttpWith404)
{
    EXPECT_ANY_THROW(WsClient("127.0.0.1", config.port, "http://evil.example"));
    EXPECT_NO_THROW(WsClient("127.0.0.1", config.port, "http://localhost:8080"));
    EXPECT_EQ(WsClient::httpStatus("127.0.0.1", config.port, "/"), 404);
    EXPECT_EQ(WsClient::httpStatus("127.0.0.1", config.port, "/platform/messages"), 404);
    // Loopback on IPv6 too, when the machine has it.
    try {
        WsClient six("::1", config.port);
        EXPECT_NE(ask(six, R"({"opcode":100,"requestId":"6","data":{"topic":"t","filter":[],"authToken":""}})")
                      .find(R"("opcode":3)"),
                  std::string::npos);
    } catch (const std::exception& error) {
        const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 loopback{};
        loopback.sin6_family = AF_INET6;
        loopback.sin6_addr = in6addr_loopback;
        const bool hasIpv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        EXPECT_FALSE(hasIpv6) << error.what();
    }
}

TEST_F(WebSocketTest, RefusesALoopbackClientOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching a client to another user needs root";
    }
    // An upgrade request by hand; prints the status line, or "closed" when the server hangs up.
    const std::string script = "import socket, sys\n"
                               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
                               "s.sendall(b'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\n'\n"
                               "          b'Connection: Upgrade\\r\\nSec-WebSocket-Version: 13\\r\\n'\n"
                               "          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n')\n"
                               "try:\n"
                               "    data = s.recv(200)\n"
                               "except ConnectionResetError:\n"
                               "    data = b''\n"
                               "print(data.split(b'\\r\\n')[0].decode() if data else 'closed')\n";
    const std::string port = std::to_string(config.port);
    const auto stranger = Vorn::Test::runChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                "/usr/bin/python3", "-c", script, port});
    EXPECT_EQ(stranger.out, "closed\n") << stranger.err;
    EXPECT_TRUE(
        waitFor([&] { return log->getAndClear().find("Connection not allowed for this user.") != std::string::npos; }));
    const auto own = Vorn::Test::runChild({"/usr/bin/python3", "-c", script, port});
    EXPECT_EQ(own.out, "HTTP/1.1 101 Switching Protocols\n") << own.err;
}

TEST_F(WebSocketTest, ClosesASlowClientAndCountsTheDrops)
{
    // The same flood to a client that reads nothing and to one that reads flat out: the first is
    // closed once its backlog has outlasted the grace period, the second gets every message.
    auto slow = connect();
    auto fast = connect();
    subscribe(*slow, R"({"topic":"t","filter":[],"authToken":""})");
    subscribe(*fast, R"({"topic":"t","filter":[],"authToken":""})");
    constexpr int count = 120; // 7 MB: beyond the socket buffers, below the at-once limit
    std::atomic<int> fastGot{0};
    std::thread reader([&] {
        while (fastGot < count) {
            const auto frame = fast->read(std::chrono::seconds(30));
            if (!frame) {
                return;
            }
            ++fastGot;
        }
    });
    const std::string big = R"({"blob":")" + std::string(60000, 'x') + R"("})";
    for (int i = 0; i < count; ++i) {
        core->send("t", Vorn::Json::parse(big));
    }
    reader.join();
    EXPECT_EQ(fastGot, count);
    EXPECT_TRUE(waitFor([&] { return core->metrics().dropped > 0 && core->metrics().connections == 1; }));
    EXPECT_TRUE(slow->closedByServer());
    EXPECT_NE(log->getAndClear().find("client is too slow and is closed"), std::string::npos);
}

/// A client that subscribes and then reads nothing, not even the answer, with the segment size and
/// the small window of a remote client that has stopped reading: what the server sends it stays
/// with the server instead of piling up in the loopback socket.
class MuteSubscriber {
public:
    /// `likeANetworkPeer` false: a plain loopback connection, with a receive buffer of
    /// `receiveBuffer` bytes unless 0.
    explicit MuteSubscriber(int port, bool likeANetworkPeer = true, int receiveBuffer = 0)
        : m_fd(likeANetworkPeer ? Vorn::Test::connectLikeANetworkPeer(port) : plainConnection(port, receiveBuffer))
    {
        if (m_fd < 0) {
            throw std::runtime_error("connect failed");
        }
        sendAll("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // The upgrade's answer before the first frame, byte by byte so that nothing after it is taken.
        std::string answer;
        char byte = 0;
        while (!answer.ends_with("\r\n\r\n") && ::recv(m_fd, &byte, 1, 0) == 1) {
            answer += byte;
        }
        if (!answer.starts_with("HTTP/1.1 101")) {
            throw std::runtime_error("upgrade refused: " + answer);
        }
        const std::string payload = R"({"opcode":100,"requestId":"s","data":{"topic":"t","filter":[],"authToken":""}})";
        std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
        sendAll(frame + payload); // a zero mask leaves the payload as it is
    }
    ~MuteSubscriber() { ::close(m_fd); }
    MuteSubscriber(const MuteSubscriber&) = delete;
    MuteSubscriber& operator=(const MuteSubscriber&) = delete;

    /// Starts reading after all, slowly: a pause of `pause` after every `chunk` bytes, until `frames`
    /// frames (the subscribe answer included) have come or the server ends the connection. The
    /// frames that came.
    int readSlowly(int frames, size_t chunk, std::chrono::milliseconds pause)
    {
        std::string data;
        std::vector<char> buffer(chunk);
        int complete = 0;
        size_t sincePause = 0;
        while (complete < frames) {
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer.data(), static_cast<size_t>(got));
            sincePause += static_cast<size_t>(got);
            // Whole frames off the front: unmasked, with a length of 1, 1+2 or 1+8 bytes.
            while (data.size() >= 2) {
                const auto lengthByte = static_cast<unsigned char>(data[1]) & 0x7F;
                const size_t lengthSize = lengthByte == 126 ? 2 : lengthByte == 127 ? 8 : 0;
                if (data.size() < 2 + lengthSize) {
                    break;
                }
                uint64_t length = lengthByte;
                if (lengthSize > 0) {
                    length = 0;
                    for (size_t i = 0; i < lengthSize; ++i) {
                        length = (length << 8) | static_cast<unsigned char>(data[2 + i]);
                    }
                }
                if (data.size() < 2 + lengthSize + length) {
                    break;
                }
                data.erase(0, 2 + lengthSize + length);
                ++complete;
            }
            if (sincePause >= chunk) {
                sincePause = 0;
                // A slow reader's pace, cut short when the broker hangs up (what it sent before
                // is still read, and the count shows the cut).
                pollfd closed{m_fd, POLLRDHUP, 0};
                ::poll(&closed, 1, static_cast<int>(pause.count()));
            }
        }
        return complete;
    }

private:
    static int plainConnection(int port, int receiveBuffer)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void sendAll(const std::string& data)
    {
        if (::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
            throw std::runtime_error("send failed");
        }
    }
    int m_fd = -1;
};

TEST_F(WebSocketTest, AClientThatReadsOnThroughALongBacklogIsNotClosed)
{
    // A client that takes about 800 KB a second is sent 2.4 MB at once: its backlog lasts longer
    // than the grace period (2 s here), but it takes bytes all along.
    MuteSubscriber slow(config.port, false);
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == 1; }));
    constexpr int count = 40;
    const std::string blob = std::string(60000, 'x');
    for (int i = 0; i < count; ++i) {
        core->send("t", Vorn::Json::parse(R"({"blob":")" + blob + R"("})"));
    }
    EXPECT_EQ(slow.readSlowly(count + 1, 16384, std::chrono::milliseconds(20)), count + 1);
    EXPECT_EQ(core->metrics().dropped, 0);
    EXPECT_EQ(log->getAndClear().find("too slow"), std::string::npos);
}

/// The server's bounds on what clients leave untaken as they are by default.
struct WebSocketDefaultBoundsTest : WebSocketTest {
    void SetUp() override
    {
        shortGrace = false;
        WebSocketTest::SetUp();
    }
    /// `count` clients subscribed to topic "t".
    std::vector<std::unique_ptr<WsClient>> subscribers(int count)
    {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(connect());
            subscribe(*clients.back(), R"({"topic":"t","filter":[],"authToken":""})");
        }
        return clients;
    }
    /// Publishes `count` messages of `size` bytes numbered from 0 on topic "t"; `afterEach` runs after each.
    /// A message of `copiedSize` is copied into each subscriber's queue, and so counts for each in the
    /// server's total; a larger one is shared by their queues and counts once.
    void publishNumbered(
        int count, const std::function<void()>& afterEach = [] {}, size_t size = 60000)
    {
        const std::string blob = std::string(size, 'x');
        for (int i = 0; i < count; ++i) {
            core->send("t", Vorn::Json::parse(R"({"n":)" + std::to_string(i) + R"(,"blob":")" + blob + R"("})"));
            afterEach();
        }
    }
    /// Reads numbered messages on a thread of its own: `got` counts those that came in order, up to
    /// `count`; `done` is set when it stops.
    static constexpr size_t copiedSize = 3900;
    static std::thread readNumbered(WsClient& client, int count, std::atomic<int>& got, std::atomic<bool>& done)
    {
        return std::thread([&client, count, &got, &done] {
            while (got < count) {
                const auto frame = client.read(std::chrono::seconds(30));
                // The number alone, not a longer one it begins: {"blob":"xx…","n":7} at the end of the frame.
                if (!frame || !frame->ends_with(R"("n":)" + std::to_string(got.load()) + "}}}")) {
                    break;
                }
                ++got;
            }
            done = true;
        });
    }
};

TEST_F(WebSocketDefaultBoundsTest, ClientsThatTakeNothingAreClosedAtTheServersBoundWhileAReaderIsServed)
{
    // Twelve clients that read nothing: together they pass the server's 64 MiB when each holds
    // about 6 MiB, long before any passes its own 16 MiB. The client that reads gets everything.
    // The messages are small enough to be copied for each client: each client's copies count.
    const BrokerConfig defaults;
    ASSERT_EQ(config.maxUntakenBytes, defaults.maxUntakenBytes);
    ASSERT_EQ(config.slowClientMaxBytes, defaults.slowClientMaxBytes);
    constexpr int idleCount = 12;
    const auto idle = subscribers(idleCount);
    const auto fast = std::move(subscribers(1).front());
    // 12 MB to each client, a few of them in its socket: 144 MB to the twelve, below 16 MiB to any one
    constexpr int count = 3200;
    std::atomic<int> fastGot{0};
    std::atomic<bool> readerDone{false};
    std::thread reader = readNumbered(*fast, count, fastGot, readerDone);
    publishNumbered(
        count, [] {}, copiedSize);
    reader.join();
    const auto closings = [&] {
        std::string text;
        for (const auto& record : log->records()) {
            text += record.message.find("too slow") != std::string::npos ? record.message + "\n" : "";
        }
        return text;
    };
    EXPECT_EQ(fastGot, count) << closings();
    // Closed for the total, each while below its own bound; those left hold less than the bound
    // together (the grace period closes them later).
    int closedForTotal = 0;
    for (const auto& record : log->records()) {
        closedForTotal += record.message.find("client is too slow and is closed") != std::string::npos &&
                          record.message.find("| totalLimit=67108864") != std::string::npos;
    }
    EXPECT_GE(closedForTotal, 1);
    EXPECT_LT(core->metrics().connections, idleCount + 1);
    EXPECT_GT(core->metrics().dropped, 0);
}

TEST_F(WebSocketDefaultBoundsTest, ASlowButSteadyReaderOutlastsClientsThatTakeNothing)
{
    // A client that reads about 400 KB a second through a small receive buffer, beside 100 that
    // read nothing, is sent 3.9 KB messages (copied for each client) at 1 MB a second: the others'
    // sockets are full after about 80 messages, the server's bound is reached some 170 messages
    // later, long before the reader's own. Those that take nothing go first; the reader, which
    // takes its bytes in small steps as its buffer frees, many times over in between, is served to
    // the end.
    constexpr int idleCount = 100;
    constexpr int count = 320;
    MuteSubscriber reader(config.port, false, 16384);
    std::vector<std::unique_ptr<MuteSubscriber>> idle;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(std::make_unique<MuteSubscriber>(config.port, false));
    }
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == idleCount + 1; }));
    std::atomic<int> got{0};
    std::thread reading([&] { got = reader.readSlowly(count + 1, 8192, std::chrono::milliseconds(20)); });
    const auto start = std::chrono::steady_clock::now();
    publishNumbered(
        count,
        [&, published = 0]() mutable {
            // The publisher's pace, not a wait for anything: one message every 4 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(4) * ++published);
        },
        copiedSize);
    reading.join();
    std::string closings;
    int closedForTotal = 0;
    for (const auto& record : log->records()) {
        if (record.message.find("too slow") != std::string::npos) {
            closings += record.message + "\n";
            closedForTotal += record.message.find("| totalLimit=") != std::string::npos;
        }
    }
    EXPECT_EQ(got, count + 1) << closings;
    EXPECT_GE(closedForTotal, 1);
}

/// The most bytes any of this process's sockets accepted on `port` keeps unsent: what the server's
/// sockets hold for their clients beyond what the clients' windows let leave.
uint32_t mostUnsentInServerSockets(int port)
{
    uint32_t most = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue; // not a socket, or not connected
        }
        const auto localPort = local.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
        if (localPort != port) {
            continue; // a client's end, or another server's
        }
        if (const auto report = Vorn::Net::Socket::sendQueueReport(fd)) {
            most = std::max(most, report->unsent);
        }
    }
    return most;
}

TEST_F(WebSocketDefaultBoundsTest, AReaderAmongHundredsThatTakeNothingIsServedToTheEnd)
{
    // Three hundred subscribers that never read, one that reads steadily, 30 MB to each: the reader
    // gets every message and is never closed, however the server spends its one thread on the
    // others' queues and their closing. Each message is one buffer for all of them, counted once at
    // the server's bound: each of the others is closed at its own 16 MiB (the closing at the
    // server's bound is in the tests above, its order on the clock in ReaderTimesTest). The others'
    // sockets hold little beyond what their windows let leave: with megabytes in each, the server
    // spent its time copying them there while the reader waited.
    constexpr int idleCount = 300;
    constexpr int count = 300;
    const auto idle = subscribers(idleCount);
    const auto fast = std::move(subscribers(1).front());
    std::atomic<int> fastGot{0};
    std::atomic<bool> readerDone{false};
    std::thread reader = readNumbered(*fast, count, fastGot, readerDone);
    const auto start = std::chrono::steady_clock::now();
    uint32_t mostUnsent = 0;
    publishNumbered(
        count,
        [&, published = 0]() mutable {
            if (++published % 10 == 0) {
                mostUnsent = std::max(mostUnsent, mostUnsentInServerSockets(config.port));
            }
            // The reader is held to its own bound too (16 MiB untaken): a publisher that ran ahead
            // of a reader starved by a loaded machine got it closed for that, rightly. Fifty
            // messages ahead at most, 5 MB, leave the server's choices among the others as they were.
            Vorn::Test::waitFor([&] { return readerDone.load() || fastGot.load() + 50 >= published; },
                                std::chrono::seconds(60), std::chrono::milliseconds(1));
        },
        100000);
    const auto published = std::chrono::steady_clock::now();
    reader.join();
    const auto late = std::chrono::steady_clock::now() - published;
    EXPECT_EQ(fastGot, count) << [&] {
        std::string text;
        for (const auto& record : log->records()) {
            text += record.message.find("too slow") != std::string::npos ? record.message + "\n" : "";
        }
        return text;
    }();
    EXPECT_TRUE(waitFor([&] { return core->metrics().connections == 1; })) << core->metrics().connections;
    EXPECT_LE(mostUnsent, 512u * 1024) << "bytes unsent in one of the server's sockets";
    core->send("t", Vorn::Json::parse(R"({"after":true})"));
    const auto after = fast->read(std::chrono::seconds(30));
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->find(R"("after":true)"), std::string::npos);
    // The reader's lag, for the record: alone it has the last message a few milliseconds after it
    // is published; while the others' sockets took megabytes each and every message was copied for
    // each of them, 6 to 10 s on an idle machine. Too close to what a loaded one takes to be bounded
    // here: the bytes in the sockets above, and the memory in the test below, are bounded instead.
    std::cerr << "publishing took " << std::chrono::duration_cast<std::chrono::milliseconds>(published - start).count()
              << " ms, the last message came " << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
              << " ms after; at most " << mostUnsent << " bytes unsent in a socket\n";
}

TEST_F(WebSocketDefaultBoundsTest, MemoryFollowsWhatClientsLeaveUntakenAndReturnsWhenTheyGo)
{
    // Hundreds of subscribers that read nothing take a burst of messages: the server holds at most
    // its bound for them (and a fixed margin: kept blocks, the history, the sessions), a client that
    // reads is served throughout, and the memory is given back once they are gone.
    constexpr int muteCount = 400;
    constexpr int count = 40; // 2.4 MB to each: about 1 GB to all of them, 16 times the bound
    constexpr size_t margin = 48 * 1024 * 1024;
    const size_t before = residentBytes();
    std::vector<std::unique_ptr<MuteSubscriber>> mute;
    for (int i = 0; i < muteCount; ++i) {
        mute.push_back(std::make_unique<MuteSubscriber>(config.port));
    }
    auto fast = connect();
    subscribe(*fast, R"({"topic":"t","filter":[],"authToken":""})");
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == muteCount + 1; }));
    const size_t connected = residentBytes();
    std::atomic<int> fastGot{0};
    std::atomic<bool> readerDone{false};
    std::thread reader = readNumbered(*fast, count, fastGot, readerDone);
    size_t peak = connected;
    publishNumbered(count, [&] { peak = std::max(peak, residentBytes()); });
    waitFor(
        [&] {
            peak = std::max(peak, residentBytes());
            return readerDone.load();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(5));
    reader.join();
    EXPECT_EQ(fastGot, count);
    const BrokerConfig defaults;
    EXPECT_LE(peak, connected + static_cast<size_t>(defaults.maxUntakenBytes) + margin)
        << "peak " << (peak >> 20) << " MiB, " << (connected >> 20) << " MiB with the clients connected";
    mute.clear();
    EXPECT_TRUE(waitFor([&] { return core->metrics().connections == 1; }, std::chrono::seconds(30)));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory in its quarantine: what the process gives back shows only without one.
    constexpr bool memoryIsGivenBack = false;
#else
    constexpr bool memoryIsGivenBack = true;
#endif
    if (memoryIsGivenBack) {
        EXPECT_TRUE(waitFor([&] { return residentBytes() <= before + margin; }, std::chrono::seconds(10)))
            << (residentBytes() >> 20) << " MiB after they left, " << (before >> 20) << " MiB before";
    }
    std::cerr << "resident MiB: before " << (before >> 20) << ", connected " << (connected >> 20) << ", peak "
              << (peak >> 20) << ", after " << (residentBytes() >> 20) << "\n";
}

/// The default bounds, timed on a clock that stands still until the test moves it.
struct WebSocketManualClockTest : WebSocketDefaultBoundsTest {
    const std::shared_ptr<Vorn::Test::ManualClock> serverClock = std::make_shared<Vorn::Test::ManualClock>();
    void SetUp() override
    {
        serverTime = serverClock;
        WebSocketDefaultBoundsTest::SetUp();
    }
};

TEST_F(WebSocketManualClockTest, AClientThatTakesNothingIsClosedWhenTheClockPassesTheGrace)
{
    // A burst to a client that reads nothing and to one that reads everything: the first is closed
    // once the server's clock has passed the grace period, not while it is a millisecond short of
    // it, and without the grace passing in real time; the reader stays.
    const BrokerConfig defaults;
    ASSERT_EQ(config.slowClientGrace, defaults.slowClientGrace);
    const std::chrono::milliseconds grace(defaults.slowClientGrace);
    const auto start = std::chrono::steady_clock::now();
    MuteSubscriber mute(config.port);
    const auto reader = std::move(subscribers(1).front());
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == 2; }));
    constexpr int count = 20; // 1.2 MB: far beyond the backlog level, far below the bounds in bytes
    std::atomic<int> got{0};
    std::atomic<bool> done{false};
    std::thread reading = readNumbered(*reader, count, got, done);
    publishNumbered(count);
    reading.join();
    ASSERT_EQ(got, count);

    const auto mutedClosed = [&] { return core->metrics().connections == 1; };
    serverClock->advance(grace - std::chrono::milliseconds(1));
    // The backlog's timer looks at the clock every millisecond meanwhile.
    EXPECT_FALSE(waitFor(mutedClosed, std::chrono::milliseconds(300)));
    serverClock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitFor(mutedClosed, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, grace);
    EXPECT_NE(log->getAndClear().find("client is too slow and is closed"), std::string::npos);

    core->send("t", Vorn::Json::parse(R"({"after":true})"));
    const auto after = reader->read(std::chrono::seconds(10));
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->find(R"("after":true)"), std::string::npos);
}

/// The server timed on a clock the test moves; once `waitLong` is set, a thread that waits on it
/// blocks for a minute at a time, so that only a signal ends its wait soon.
struct WebSocketRestartTest : WebSocketTest {
    struct SignalOnlyClock : Vorn::Test::ManualClock {
        std::atomic<bool> waitLong{false};
        mutable std::atomic<int> longWaits{0};
        std::chrono::nanoseconds blockingTime(SteadyPoint end) const override
        {
            const auto left = ManualClock::blockingTime(end);
            if (!waitLong || left.count() == 0) {
                return left;
            }
            ++longWaits;
            return std::chrono::minutes(1);
        }
    };
    const std::shared_ptr<SignalOnlyClock> serverClock = std::make_shared<SignalOnlyClock>();
    void SetUp() override
    {
        serverTime = serverClock;
        WebSocketTest::SetUp();
    }
};

TEST_F(WebSocketRestartTest, APortInUseIsRetriedAfterAPauseOnTheServersClockUntilStopped)
{
    core->stop();
    // Occupy the port, then start a second server on it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(config.port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    log->getAndClear();
    core->start();
    std::string seen;
    const auto failures = [&] {
        seen += log->getAndClear();
        size_t count = 0;
        for (size_t at = seen.find("failed to start"); at != std::string::npos;
             at = seen.find("failed to start", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return failures() == 1; }));
    // The failure names its cause and the setting to change.
    EXPECT_NE(seen.find("Messaging Broker (WebSocket) failed to start | port=" + std::to_string(config.port) +
                        " | address=127.0.0.1 | error=Address already in use | setting=[messages] port"),
              std::string::npos)
        << seen;
    // Said after the failure, once the server has let go of what it started with.
    EXPECT_TRUE(waitFor([&] {
        failures();
        return seen.find("server is restarting in a while") != std::string::npos;
    })) << seen;
    EXPECT_EQ(server->state(), WebSocket::Broker::Starting);
    // The next try waits for the server's clock, which stands still meanwhile: two seconds on it.
    const auto pause = serverClock->advanceToNextWait();
    ASSERT_TRUE(pause.has_value()) << "no pause on the server's clock";
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count(), 2000);
    EXPECT_TRUE(waitFor([&] { return failures() == 2; }));
    EXPECT_FALSE(waitFor([&] { return failures() > 2; }, std::chrono::milliseconds(300)));

    // A stop in the pause ends it at once: the clock is not moved for it, and the server's wait
    // ends only when it is told.
    serverClock->waitLong = true;
    ASSERT_TRUE(waitFor([&] { return serverClock->longWaits > 0; }));
    const auto stopStart = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { core->stop(); });
    const bool stoppedInThePause = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!stoppedInThePause) {
        // Lets a stop that waits out the pause end, a minute later at most.
        serverClock->waitLong = false;
        serverClock->advance(std::chrono::seconds(2));
    }
    stopping.get();
    EXPECT_TRUE(stoppedInThePause);
    std::cerr
        << "the stop took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart).count()
        << " ms\n";
    EXPECT_EQ(server->state(), WebSocket::Broker::Idle);
    ::close(holder);
}

TEST_F(WebSocketTest, RefusesSubscriptionsBeyondTheLimitPerConnection)
{
    auto client = connect();
    auto other = connect();
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < subscriptionLimit; ++i) {
        ids.push_back(subscribe(*client, R"({"topic":"t","filter":[],"authToken":""})"));
    }
    const std::string refused =
        ask(*client, R"({"opcode":100,"requestId":"over","data":{"topic":"t","filter":[],"authToken":""}})");
    EXPECT_EQ(refused, R"({"opcode":2,"requestId":"over","data":{"code":3,"msg":"Too many subscriptions | limit=6"}})");
    EXPECT_EQ(core->metrics().subscriptions, subscriptionLimit);
    // Another connection has its own allowance; an unsubscribe makes room again.
    EXPECT_GT(subscribe(*other, R"({"topic":"t","filter":[],"authToken":""})"), 0);
    ask(*client, R"({"opcode":101,"requestId":"u","data":{"id":)" + std::to_string(ids.front()) + "}}");
    EXPECT_GT(subscribe(*client, R"({"topic":"t","filter":[],"authToken":""})"), 0);
}

TEST_F(WebSocketTest, BadFramesAreAnsweredButTheirLogLinesAreLimited)
{
    auto client = connect();
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        client->sendText("not json");
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(client->read().value_or(""),
                  R"({"opcode":2,"requestId":null,"data":{"code":3,"msg":"Internal error"}})");
    }
    const auto failureLines = [&] {
        int lines = 0;
        for (const auto& record : log->records()) {
            lines += record.message.find("Error while processing a message") != std::string::npos ? 1 : 0;
        }
        return lines;
    };
    EXPECT_LT(failureLines(), 100);
    // A line of a later window tells how many were left out.
    EXPECT_TRUE(waitFor(
        [&] {
            client->sendText("not json");
            client->read();
            for (const auto& record : log->records()) {
                if (record.message.find("| suppressed=") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)));
    EXPECT_LT(failureLines(), 200);
}

TEST_F(WebSocketTest, AFrameForAConnectionThatIsGoneIsAnsweredWithoutAnErrorRecord)
{
    // Under connect and close churn a frame can arrive just after its connection left the core;
    // a frame the server cannot make sense of is still an Error.
    const WebSocket::FrameHandler frames(log, config.version);
    const auto answer = frames.handle(
        *core, 999, R"({"opcode":100,"requestId":"g","data":{"topic":"t","filter":[],"authToken":""}})", true);
    EXPECT_EQ(answer, R"({"opcode":2,"requestId":"g","data":{"code":3,"msg":"Internal error"}})");
    for (const auto& record : log->records()) {
        EXPECT_NE(record.level, Vorn::Log::Level::Error) << record.message;
    }
    frames.handle(*core, 999, "not json", true);
    EXPECT_NE(log->getAndClear().find("Error while processing a message"), std::string::npos);
}

TEST_F(WebSocketTest, StopClosesClientsAndRestartWorks)
{
    auto client = connect();
    subscribe(*client, R"({"topic":"t","filter":[],"authToken":""})");
    core->stop();
    EXPECT_TRUE(client->closedByServer());
    EXPECT_EQ(server->state(), WebSocket::Broker::Idle);
    server->stop(); // idle: nothing happens
    EXPECT_THROW(server->sendMessageAsync(1, 1, 1, "t", "{}"), Vorn::InvalidOperationException);

    core->start();
    ASSERT_TRUE(waitFor([&] { return server->state() == WebSocket::Broker::Listening; }));
    EXPECT_THROW(server->start(*core), Vorn::InvalidOperationException);
    auto again = connect();
    EXPECT_GT(subscribe(*again, R"({"topic":"t","filter":[],"authToken":""})"), 0);
    // A message for a connection that is gone is dropped without a word.
    EXPECT_NO_THROW(server->sendMessageAsync(4711, 1, 1, "t", "{}"));
}

} // namespace
