// The RPC line protocol end to end: every input is what one client sends on one connection to a
// real RPC server on 127.0.0.1, with a service that parses its parameters as JSON. Whatever the
// bytes, the server must answer the greeting and exactly one line per request line (the last one
// also without its LF), then close when the client does: never a crash, a hang, a lost or an
// extra reply.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class FuzzService : public Vorn::Platform::Service {
public:
    FuzzService()
    {
        setReference("Fuzz");
        addInterface("Fuzz");
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
        on("nothing", [] {});
    }
};

struct Served {
    std::shared_ptr<Vorn::Log::ILog> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::shared_ptr<VornPlatform::Plugins::Manager> manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    std::shared_ptr<VornPlatform::Api::RpcServer> server;
    int port = 0;

    Served()
    {
        engine->start();
        engine->addQueue("accept", 1);
        engine->addQueue("connections", 4);
        auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(
            manager.get(), log, std::make_shared<VornPlatform::Plugins::LogFilter>());
        builtIn->addService(std::make_shared<FuzzService>());
        manager->registerPlugin(builtIn);
        VornPlatform::Api::Options options;
        options.acceptQueue = "accept";
        options.connectionQueue = "connections";
        options.localhostOnly = true;
        options.timeout = std::chrono::milliseconds(5000);
        server = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options);
        server->start();
        port = server->port();
    }
};

// One connection: the input, then the end of sending; everything the server sends until it
// closes. False when it did not close in time.
bool exchange(int port, const uint8_t* data, size_t size, std::string& received)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
    }
    // Replies come while the input goes out: read them meanwhile so neither side blocks.
    size_t sent = 0;
    bool ended = false;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        if (waiting.revents & POLLOUT) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                if (sent == size) {
                    ::shutdown(fd, SHUT_WR);
                }
            }
        }
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended = true;
            }
        }
    }
    ::close(fd);
    return ended;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    std::string received;
    if (!exchange(served->port, data, size, received)) {
        std::abort(); // a connection the server holds on to
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t requests = static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) +
                            (!input.empty() && input.back() != '\n' ? 1 : 0);
    const size_t replies = static_cast<size_t>(std::count(received.begin(), received.end(), '\n'));
    if (received.rfind("{\"version\":\"1.0.0\"}\n", 0) != 0 || replies != requests + 1 ||
        (!received.empty() && received.back() != '\n')) {
        std::abort(); // a lost, extra or torn reply
    }
    return 0;
}
