// The "MessagingClient" service: its requests reach a broker, bad input fails the call and
// queues nothing, a restart keeps its connection queue, testCallback masks secrets in its log;
// and the default broker ports of ws and wss URLs.
#include "../BrokerTestSupport.h"
#include "support/RecordingCaller.h"
#include "support/ServiceOutcome.h"

#include <gtest/gtest.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Requests.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Vorn::Test::messageOf;
using Vorn::Test::withMember;

// Each test gets a fresh Service built on the fixture's log and engine and attached to a
// RecordingPlugin host. The service is not started here, so each test chooses when to call
// startService.
struct ClientServiceTest : VornPlatform::Messaging::Broker::Test::CoreFixture {
    Vorn::Platform::Test::RecordingPlugin host{false};
    std::shared_ptr<VornPlatform::Messaging::Client::Service> service;

    void SetUp() override
    {
        CoreFixture::SetUp();
        service = std::make_shared<VornPlatform::Messaging::Client::Service>(log, engine);
        // Attaches the service to its host before any test calls it. Until startService runs, a
        // call throws NotStartedException, as the first check of RefusesBadRequestsAndRestarts
        // shows.
        service->_onAddedToPlugin(host);
    }
    void TearDown() override
    {
        // Stops the service while the fixture's log and engine, which it was built on, are still
        // in place, so the fixture's teardown comes second.
        service->stopService();
        CoreFixture::TearDown();
    }
};

TEST_F(ClientServiceTest, RefusesBadRequestsAndRestarts)
{
    // Loopback port 1 is a broker address nothing answers on. Well-formed requests are queued and
    // retried rather than answered, so only validation shows in the outcome.
    const std::string url = R"("url":"ws://127.0.0.1:1/")";
    EXPECT_THROW(service->call("hello", "{}"), Vorn::Platform::NotStartedException);
    service->startService();
    EXPECT_EQ(Vorn::Test::outcomeOf([&] {
                  // outcomeOf reports a refusal with its "invalidOperation: " kind in front, while
                  // messageOf on the next checks gives the message alone.
                  service->call("subscribe", R"({"topic":"t","filter":[{"op":"<>","value":1,"param":"a"}],)"
                                             R"("callback":{"service":"s","operation":"o"},)" +
                                                 url + "}");
              }),
              R"(invalidOperation: Invalid parameter | parameter=filter[0].op | expected="=", "equals" or "iequals" )"
              R"(| got="<>")");
    EXPECT_EQ(messageOf([&] { service->call("subscribe", R"({"topic":"t","filter":[],)" + url + "}"); }),
              "Missing parameter | parameter=callback | expected=an object");
    EXPECT_EQ(messageOf([&] {
                  service->call("hello",
                                R"({"clientId":"c","clientVersion":"1","supportedCommands":[],"additionalInfo":null,)" +
                                    url + "}");
              }),
              "Missing parameter | parameter=clientName | expected=a text, a number, true or false");
    // testCallback answers {"result":0} whatever its parameters hold.
    EXPECT_EQ(service->call("testCallback", R"({"password":"x"})").toJson(), R"({"result":0})");

    // A stop followed by a start must leave the service usable: the subscribe after it is accepted
    // and queued without throwing.
    service->stopService();
    EXPECT_NO_THROW(service->startService());
    EXPECT_NO_THROW(service->call(
        "subscribe", R"({"topic":"t","filter":[],"callback":{"service":"s","operation":"o"},)" + url + "}"));
}

TEST_F(ClientServiceTest, RefusesParametersOfAnotherKindNamingThem)
{
    service->startService();
    // Requests right in every member, to a broker that is not there: they are queued, and retried
    // in the background.
    const std::string subscribe = R"({"topic":"t","filter":[{"op":"=","value":1,"param":"a"}],)"
                                  R"("callback":{"service":"s","operation":"o"},"url":"ws://127.0.0.1:1/"})";
    const std::string hello = R"({"clientId":"c","clientVersion":"1","clientName":"n","supportedCommands":["x"],)"
                              R"("additionalInfo":{"a":1},"url":"ws://127.0.0.1:1/"})";
    // The expected outcomes are put together from these shared pieces, so each case only adds the
    // parameter name and what it got.
    const std::string invalid = "invalidOperation: Invalid parameter | parameter=";
    const std::string text = " | expected=a text, a number, true or false | got=";
    const std::string filter =
        R"( | expected=an array of conditions {"op":"=", "equals" or "iequals","value":...,"param":...} | got=)";
    const std::string scalar = " | expected=a text, a number, true or false | got=";
    const std::string url = "invalidOperation: Invalid parameter | parameter=url | expected=a URL (ws://host:port/path "
                            "or wss://host:port/path) | error=Invalid URL syntax | url=";
    struct Case {
        const char* operation;
        std::string params;
        std::string outcome;
    };
    // withMember replaces one member of the valid request, with a dotted name reaching into a
    // nested object. An empty value leaves the member out, which is why those rows expect "Missing
    // parameter".
    const Case cases[] = {
        {"subscribe", withMember(subscribe, "topic", ""),
         "invalidOperation: Missing parameter | parameter=topic | expected=a text, a number, true or false"},
        {"subscribe", withMember(subscribe, "topic", "[]"), invalid + "topic" + text + "an array"},
        {"subscribe", withMember(subscribe, "filter", ""),
         "invalidOperation: Missing parameter | parameter=filter" + filter.substr(0, filter.size() - 7)},
        {"subscribe", withMember(subscribe, "filter", R"("a=1")"), invalid + "filter" + filter + "\"a=1\""},
        {"subscribe", withMember(subscribe, "filter", "[null]"), invalid + "filter[0] | expected=an object | got=null"},
        {"subscribe", withMember(subscribe, "filter", R"([{"op":"=","param":"a"}])"),
         "invalidOperation: Missing parameter | parameter=filter[0].value | expected=a JSON value"},
        {"subscribe", withMember(subscribe, "filter", R"([{"op":{},"value":1,"param":"a"}])"),
         invalid + "filter[0].op" + scalar + "an object"},
        {"subscribe", withMember(subscribe, "filter", R"([{"op":"=","value":1,"param":[]}])"),
         invalid + "filter[0].param" + scalar + "an array"},
        {"subscribe", withMember(subscribe, "filter", R"([{"op":"==","value":1,"param":"a"}])"),
         invalid + R"(filter[0].op | expected="=", "equals" or "iequals" | got="==")"},
        {"subscribe", withMember(subscribe, "callback", "\"s.o\""),
         invalid + "callback | expected=an object | got=\"s.o\""},
        {"subscribe", withMember(subscribe, "callback.operation", ""),
         "invalidOperation: Missing parameter | parameter=callback.operation | expected=a text, a number, true or "
         "false"},
        {"unsubscribe", withMember(subscribe, "callback.service", "[]"),
         invalid + "callback.service" + text + "an array"},
        {"unsubscribe", withMember(subscribe, "url", "5"), url + "5"},
        {"subscribe", withMember(subscribe, "url", R"("ws://me:secret@127.0.0.1:99999/")"),
         url + "ws://me:****@127.0.0.1:99999/"},
        {"subscribe", withMember(subscribe, "url", "{}"), invalid + "url" + text + "an object"},
        {"hello", withMember(hello, "clientId", "{}"), invalid + "clientId" + text + "an object"},
        {"hello", withMember(hello, "clientVersion", ""),
         "invalidOperation: Missing parameter | parameter=clientVersion | expected=a text, a number, true or false"},
        {"hello", withMember(hello, "clientName", "[]"), invalid + "clientName" + text + "an array"},
        {"hello", withMember(hello, "supportedCommands", R"("x")"),
         invalid + "supportedCommands | expected=an array, each element a text, a number, true or false | got=\"x\""},
        {"hello", withMember(hello, "supportedCommands", R"(["x",{}])"),
         invalid + "supportedCommands[1]" + text + "an object"},
        {"hello", withMember(hello, "additionalInfo", ""),
         "invalidOperation: Missing parameter | parameter=additionalInfo | expected=a JSON value"},
        {"hello", withMember(hello, "url", R"("")"), url},
        // Any other scheme would be tried as a TLS broker for good: refused, as a URL without a host.
        {"subscribe", withMember(subscribe, "url", R"("http://127.0.0.1:1/")"),
         url.substr(0, url.find("Invalid URL syntax")) + "the scheme is not ws or wss | url=http://127.0.0.1:1/"},
        {"hello", withMember(hello, "url", R"("file:///etc/passwd")"),
         url.substr(0, url.find("Invalid URL syntax")) + "the URL names no host | url=file:///etc/passwd"},
        {"hello", "[]", "invalidOperation: Invalid parameters | expected=an object | got=an array"},
        // Taken: the filter as an object whose member values are the conditions, "op" and "param"
        // as the parser reads them, additionalInfo null, any params of testCallback.
        {"subscribe", withMember(subscribe, "filter", R"({"c":{"op":"iequals","value":null,"param":5}})"), "ok"},
        {"unsubscribe", withMember(subscribe, "filter", R"([{"op":"equals","value":[],"param":true}])"), "ok"},
        {"hello", withMember(hello, "additionalInfo", "null"), "ok"},
        {"testCallback", "[1,\"two\"]", "ok"},
        {"testCallback", "", "ok"},
    };
    // Every row must give exactly its outcome, or "ok" for the rows the service takes.
    for (const Case& c : cases) {
        // The trace names the operation and parameters, so a failing row can be told apart in the
        // output.
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call(c.operation, c.params); }), c.outcome);
    }
}

TEST_F(ClientServiceTest, TestCallbackLogsItsParametersWithSecretsMasked)
{
    service->startService();
    // Clears what start-up logged, so the checks below see only the test callback's output.
    log->getAndClear();
    // The secret values sit at the top level and in a nested object under different key names, and
    // both must be masked. The "topic" value must stay readable.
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
    // The socket is non-blocking, so accepted() can drain pending connections without waiting.
    // Port 0 lets the system pick a free port, which getsockname reads back into m_port. Any
    // failure to bind, listen or read the address throws.
    explicit CountingListener(int port = 0) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t length = sizeof address;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd.get(), 16) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listener");
        m_port = ntohs(address.sin_port);
    }
    int port() const { return m_port; }
    // Accepts every pending connection until accept4 fails, which on this non-blocking socket
    // includes having none left. The count it returns grows over the listener's life and never
    // drops.
    int accepted()
    {
        for (int fd; (fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            m_connections.emplace_back(fd);
        return static_cast<int>(m_connections.size());
    }

private:
    Vorn::detail::UniqueFd m_fd;
    int m_port = 0;
    // Accepted sockets are held here, so the count can only grow and the client's connections stay
    // open without being answered.
    std::vector<Vorn::detail::UniqueFd> m_connections;
};

// A stop and start of the service must reuse the same engine queue for connections, and requests
// made after the restart must still open connections through it.
TEST_F(ClientServiceTest, RestartKeepsTheConnectionQueueAndConnectsThroughIt)
{
    CountingListener broker;
    const std::string subscribe = R"({"topic":"t","filter":[],"callback":{"service":"s","operation":"o"},)"
                                  R"("url":"ws://127.0.0.1:)" +
                                  std::to_string(broker.port()) + R"(/"})";
    service->startService();
    // Fetches the service's connection queue after start, so it can be compared with the one found
    // after the restart.
    const auto queue = engine->queue(VornPlatform::Messaging::Client::Service::connectionQueue, true);
    service->call("subscribe", subscribe);
    // The subscribe must reach the listener before the restart, proving the queue works at all.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return broker.accepted() >= 1; }));

    service->stopService();
    service->startService();
    EXPECT_EQ(engine->queue(VornPlatform::Messaging::Client::Service::connectionQueue, true), queue);
    // Takes the count after the restart. Only a connection made by the second subscribe can then
    // pass the check below.
    const int before = broker.accepted();
    service->call("subscribe", subscribe);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return broker.accepted() > before; }));
}

// URLs without a port must go to 80 for ws and 443 for wss. The wss listener never answers, so a
// bare TCP connection is enough to count.
TEST(ClientDefaultPortTest, WsGoesToPort80AndWssTo443)
{
    // Ports 80 and 443 are free to take inside a private network namespace of one's own.
    const auto outcome = Vorn::Test::runInPrivateNetwork([] {
        CountingListener plain(80);
        CountingListener secure(443);
        // A separate engine with two-worker queues for platform services and client connections,
        // used only inside the namespace.
        VornPlatform::Messaging::Broker::Test::PrivateEngine tasks(
            {{"platform/services", 2}, {VornPlatform::Messaging::Client::Service::connectionQueue, 2}});
        Vorn::Platform::Test::RecordingPlugin host{false};
        // The Manager is driven directly with default options and the host's caller, without a
        // Service around it.
        VornPlatform::Messaging::Client::Manager manager({}, tasks.log, tasks.engine, host.caller);
        manager.start();
        // One hello per URL. Neither URL has a port, so only the default ports can make both
        // listeners count a connection.
        for (const char* url : {"ws://127.0.0.1/", "wss://127.0.0.1/"}) {
            manager.addRequest(Vorn::Url(url), std::make_shared<VornPlatform::Messaging::Client::HelloRequest>(
                                                   VornPlatform::Messaging::Client::HelloData{"c", "1", "n", {}, {}}));
        }
        const bool reached = Vorn::Test::waitFor([&] { return plain.accepted() >= 1 && secure.accepted() >= 1; });
        // The manager is stopped before the engine it runs on.
        manager.stop();
        tasks.stop();
        return reached ? std::string("both reached")
                       : "80: " + std::to_string(plain.accepted()) + ", 443: " + std::to_string(secure.accepted());
    });
    // Without a namespace the test is skipped rather than failed.
    if (!outcome) {
        GTEST_SKIP() << "no private network namespace here (needs root and a container that allows it)";
    }
    EXPECT_EQ(*outcome, "both reached");
}

} // namespace
