// The outgoing queue under the server's WebSocket stream, against a Beast client: frames appended
// in bulk and Beast's own pong and close frames reach the client whole and in order, and what the
// client has not taken is counted until it takes it (or the connection fails).
#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/OutgoingLayer.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Vorn::Test::waitFor;
using VornPlatform::Messaging::Broker::WebSocket::detail::OutgoingLayer;

/// One server connection on its own loop thread; the test thread is the client.
struct OutgoingLayerTest : ::testing::Test {
    struct Server : std::enable_shared_from_this<Server> {
        explicit Server(OutgoingLayer::Socket socket) : ws(std::move(socket)) {}
        void read()
        {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code error, size_t) {
                self->buffer.consume(self->buffer.size());
                if (!error) {
                    ++self->received;
                    self->read();
                }
            });
        }
        OutgoingLayer& out() { return ws.next_layer(); }

        websocket::stream<OutgoingLayer> ws;
        beast::flat_buffer buffer;
        std::atomic<bool> failed{false};
        std::atomic<int> received{0};
    };

    asio::io_context loop;
    asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acceptor{loop.get_executor()};
    std::shared_ptr<Server> server;
    std::thread thread;
    asio::io_context clientLoop;
    websocket::stream<tcp::socket> client{clientLoop};

    /// Runs `work` on the loop thread and returns its result.
    template <class F> auto onLoop(F work)
    {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(loop, [&task] { task(); });
        return result.get();
    }
    void SetUp() override
    {
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        acceptor.async_accept([this](beast::error_code error, OutgoingLayer::Socket socket) {
            ASSERT_FALSE(error);
            server = std::make_shared<Server>(std::move(socket));
            server->out().setOwner(server, [this] { server->failed = true; });
            server->ws.async_accept([this](beast::error_code acceptError) {
                ASSERT_FALSE(acceptError);
                server->read();
            });
        });
        auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(loop.get_executor());
        thread = std::thread([this, guard]() mutable { loop.run(); });
        client.next_layer().connect(acceptor.local_endpoint());
        client.handshake("127.0.0.1", "/");
    }
    void TearDown() override
    {
        beast::error_code ignored;
        client.next_layer().close(ignored);
        onLoop([this] {
            if (server) {
                beast::get_lowest_layer(server->ws).close();
            }
            acceptor.close();
        });
        loop.stop();
        thread.join();
    }
    /// Queues `count` message frames "<first + i>|<padding>" and sends them.
    void append(int first, int count, size_t padding)
    {
        onLoop([&] {
            const std::string pad(padding, 'x');
            for (int i = first; i < first + count; ++i) {
                const std::string number = std::to_string(i);
                server->out().appendTextFrame({number, "|", pad}, true);
            }
            server->out().flush();
        });
    }
    int64_t unsentMessages()
    {
        return onLoop([this] { return server->out().unsentMessages(); });
    }
};

TEST_F(OutgoingLayerTest, FramesAndBeastsControlFramesArriveWholeAndInOrder)
{
    int pongs = 0;
    client.control_callback(
        [&](websocket::frame_type kind, beast::string_view) { pongs += kind == websocket::frame_type::pong ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return onLoop([this] { return server != nullptr; }); }));
    // More than the socket buffers hold: the frames wait in the queue, partly sent, when the pings
    // come, so each pong is queued behind them and every frame must stay whole.
    constexpr int count = 6000;
    append(0, count, 1000);
    EXPECT_TRUE(waitFor([&] { return unsentMessages() > 0; }));
    client.ping("a");
    client.ping("b");
    // Read behind the pings: once it has arrived, both pongs are queued.
    client.write(asio::buffer(std::string("behind the pings")));
    append(count, 10, 10);
    beast::flat_buffer buffer;
    for (int i = 0; i < count + 10; ++i) {
        client.read(buffer);
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        ASSERT_EQ(text.substr(0, text.find('|')), std::to_string(i));
        ASSERT_EQ(text.size(), std::to_string(i).size() + 1 + (i < count ? 1000 : 10));
        ASSERT_TRUE(client.got_text());
    }
    // The close comes behind everything else; reading up to it hands over the pongs before it.
    ASSERT_TRUE(waitFor([&] { return server->received.load() == 1; }));
    onLoop([this] {
        server->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return true;
    });
    beast::error_code error;
    client.read(buffer, error);
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(pongs, 2);
    EXPECT_EQ(unsentMessages(), 0);
    EXPECT_TRUE(onLoop([this] { return server->out().closing(); }));
    EXPECT_FALSE(server->failed);
}

TEST_F(OutgoingLayerTest, WhatAFailedConnectionDidNotTakeStaysUnsent)
{
    ASSERT_TRUE(waitFor([&] { return onLoop([this] { return server != nullptr; }); }));
    append(0, 6000, 1000);
    EXPECT_TRUE(waitFor([&] { return unsentMessages() > 0; }));
    // The client goes away without reading: the send fails, the owner hears of it once.
    client.next_layer().set_option(asio::socket_base::linger(true, 0));
    client.next_layer().close();
    EXPECT_TRUE(waitFor([&] { return server->failed.load(); }));
    const int64_t unsent = unsentMessages();
    EXPECT_GT(unsent, 0);
    append(6000, 5, 10); // after the failure nothing is queued or counted
    EXPECT_EQ(unsentMessages(), unsent);
}

} // namespace
