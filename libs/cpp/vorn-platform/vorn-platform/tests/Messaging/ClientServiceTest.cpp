// The "MessagingClient" service: its requests reach a broker, bad input fails the call and
// queues nothing, and a restart keeps its connection queue.
#include "BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Vorn::Test::messageOf;

// A minimal plug-in that is its own service caller: every call is ignored and answers an empty
// Variant, and the service locator it hands out is the one it owns.
class Host : public Vorn::Platform::IPlugin, public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
    Vorn::Platform::IServiceCaller& serviceCaller() override { return *this; }
    Vorn::ServiceLocator& serviceLocator() override { return m_locator; }
    std::string name() const override { return "host"; }
    std::string description() const override { return "host"; }

private:
    Vorn::ServiceLocator m_locator;
};

// Each test gets a new service on the fixture's log and engine. It is added to the host but not
// started, so each test chooses when to start it. TearDown stops the service before the base
// fixture's own teardown runs.
struct ClientServiceTest : VornPlatform::Messaging::Broker::Test::CoreFixture {
    Host host;
    std::shared_ptr<VornPlatform::Messaging::Client::Service> service;

    void SetUp() override
    {
        CoreFixture::SetUp();
        service = std::make_shared<VornPlatform::Messaging::Client::Service>(log, engine);
        // The service is attached to the host before any start or call, so the tests below can run
        // it with only this host behind it.
        service->_onAddedToPlugin(host);
    }
    void TearDown() override
    {
        service->stopService();
        CoreFixture::TearDown();
    }
};

TEST_F(ClientServiceTest, RefusesBadRequestsAndRestarts)
{
    // A JSON member with no braces around it, spliced into requests just before their closing "}".
    // It gives each request its url without changing anything else.
    const std::string url = R"("url":"ws://127.0.0.1:1/")";
    // Before startService, every call fails with NotStartedException, whatever the operation or
    // its input.
    EXPECT_THROW(service->call("hello", "{}"), Vorn::Platform::NotStartedException);
    service->startService();
    // The request is complete apart from its filter, so only the operator "<>" can cause the
    // refusal. It surfaces as FilterSyntaxErrorException.
    EXPECT_THROW(service->call("subscribe", R"({"topic":"t","filter":[{"op":"<>","value":1,"param":"a"}],)"
                                            R"("callback":{"service":"s","operation":"o"},)" + url + "}"),
                 VornPlatform::Messaging::FilterSyntaxErrorException);
    // A subscribe request without a callback is refused with the missing key's name. messageOf
    // captures the thrown message for comparison.
    EXPECT_EQ(messageOf([&] { service->call("subscribe", R"({"topic":"t","filter":[],)" + url + "}"); }),
              "Variant: key not set | key=callback");
    EXPECT_EQ(messageOf([&] {
                  service->call("hello", R"({"clientId":"c","clientVersion":"1","supportedCommands":[],"additionalInfo":null,)" +
                                             url + "}");
              }),
              "Variant: key not set | key=clientName");
    // testCallback needs no url and answers {"result":0}.
    EXPECT_EQ(service->call("testCallback", R"({"password":"x"})").toJson(), R"({"result":0})");

    // Stopping and starting again must leave the service able to take a full subscribe request
    // without throwing.
    service->stopService();
    EXPECT_NO_THROW(service->startService());
    EXPECT_NO_THROW(service->call("subscribe", R"({"topic":"t","filter":[],"callback":{"service":"s","operation":"o"},)" +
                                                   url + "}"));
}

TEST_F(ClientServiceTest, TestCallbackLogsItsParametersWithSecretsMasked)
{
    service->startService();
    // Startup lines are dropped first, so only what the callback logs is searched below.
    log->getAndClear();
    // Both the top-level "password" and the nested "pwd" must be replaced by "****", while "topic"
    // stays readable.
    service->call("testCallback", R"({"password":"s3cret","inner":{"pwd":"hidden2"},"topic":"visible"})");
    const std::string logged = log->getAndClear();
    EXPECT_NE(logged.find("Messaging client - executing test callback."), std::string::npos) << logged;
    EXPECT_NE(logged.find("visible"), std::string::npos) << logged;
    EXPECT_NE(logged.find("****"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("hidden2"), std::string::npos) << logged;
}

// A TCP listener on 127.0.0.1 that counts the connections made to it (and never answers).
class CountingListener {
public:
    // The socket is non-blocking, so accept4 in accepted() returns at once when no connection is
    // pending instead of waiting.
    CountingListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        // The port is left at zero, so bind picks a free one. getsockname reads it back into
        // address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd.get(), 16) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listener");
        m_port = ntohs(address.sin_port);
    }
    int port() const { return m_port; }
    int accepted()
    {
        // Takes every pending connection until accept4 fails, for example when none is left. Each
        // fd is kept open in m_connections, so peers stay connected and the count covers every
        // connection since construction.
        for (int fd; (fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            m_connections.emplace_back(fd);
        return static_cast<int>(m_connections.size());
    }

private:
    Vorn::detail::UniqueFd m_fd;
    int m_port = 0;
    std::vector<Vorn::detail::UniqueFd> m_connections;
};

TEST_F(ClientServiceTest, RestartKeepsTheConnectionQueueAndConnectsThroughIt)
{
    CountingListener broker;
    const std::string subscribe = R"({"topic":"t","filter":[],"callback":{"service":"s","operation":"o"},)"
                                  R"("url":"ws://127.0.0.1:)" +
                                  std::to_string(broker.port()) + R"(/"})";
    service->startService();
    // The queue handle from the first start, compared after the restart to show the service reuses
    // the same connection queue.
    const auto queue = engine->queue(VornPlatform::Messaging::Client::Service::connectionQueue, true);
    service->call("subscribe", subscribe);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return broker.accepted() >= 1; }));

    service->stopService();
    service->startService();
    EXPECT_EQ(engine->queue(VornPlatform::Messaging::Client::Service::connectionQueue, true), queue);
    // Connections made so far, so the second subscribe is only credited if it opens a new one.
    const int before = broker.accepted();
    service->call("subscribe", subscribe);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return broker.accepted() > before; }));
}

} // namespace
