// The messaging broker end to end: every input is what one client sends on one WebSocket
// connection to a real broker (core and WebSocket server) on 127.0.0.1. The first byte chooses how
// the rest arrives: as raw bytes after the upgrade (WebSocket framing itself on trial), or cut at
// each newline into text messages that go out as masked frames (the broker's JSON frames on
// trial), with a message published on the topic meanwhile, so that whatever subscriptions the
// input made are matched. Whatever the bytes, the broker must end the connection once the client
// stops sending, and go on serving: never a crash, a hang or a connection held for good.
#include <Vorn/Json/Reader.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>

#include "loopback_exchange.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace VornPlatform::Messaging::Broker;

class Source : public ISource {
public:
    std::vector<TopicInfo> getTopics() override { return {TopicInfo{"t", 0, {}}, TopicInfo{"slow", 50, {"id"}}}; }
    bool authorize(const std::string&, const Vorn::Variant&, const std::string& authToken) override
    {
        return authToken != "deny";
    }
};

struct Served : FuzzSupport::Engine {
    std::shared_ptr<Manager> core;
    std::shared_ptr<WebSocket::Broker> server;
    int port = FuzzSupport::freePort();

    Served()
    {
        engine->addQueue("platform/services", 4);
        Manager::Options options;
        options.retention = 200;
        options.upkeepPeriod = 100;
        options.maxSubscriptionsPerConnection = 50;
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
        config.maxPayloadLength = 4096;
        config.version = "1.0";
        config.slowClientGrace = 500;
        server = std::make_shared<WebSocket::Broker>(config, engine, log);
        core->addBroker(server);
        core->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->state() != WebSocket::Broker::Listening) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::abort();
            }
            std::this_thread::yield();
        }
    }
};

/// A client's text frame: final, masked (a fixed key; the broker must not care which).
std::string maskedTextFrame(std::string_view payload)
{
    std::string frame;
    frame += static_cast<char>(0x81);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) {
            frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
        }
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame;
}

bool exchange(Served& served, const uint8_t* data, size_t size)
{
    const int fd = FuzzSupport::connectLoopback(served.port);
    if (fd < 0) {
        return false;
    }
    FuzzSupport::sendAll(fd, "GET /platform/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && (input[0] & 1) != 0) {
        std::string_view rest = input.substr(1);
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            FuzzSupport::sendAll(fd, maskedTextFrame(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        try {
            served.core->send("t", Vorn::Json::parse(R"({"a":1,"b":{"c":"X"},"id":2})"));
            served.core->send("slow", Vorn::Json::parse(R"({"id":1})"));
        } catch (const std::exception&) {
            std::abort(); // the core refused its own topics
        }
    } else if (!input.empty()) {
        FuzzSupport::sendAll(fd, input.substr(1));
    }
    ::shutdown(fd, SHUT_WR);
    const bool ended = FuzzSupport::drainUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    return ended;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one broker for the whole run, never torn down
    if (!exchange(*served, data, size)) {
        std::abort(); // a connection the broker holds on to
    }
    return 0;
}
