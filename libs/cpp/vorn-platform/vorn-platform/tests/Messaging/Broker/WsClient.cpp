/*
 * Implements a blocking WebSocket test client on Beast. The constructor connects a TCP socket and
 * upgrades it at "/platform/messages". Sends are plain synchronous writes. Reads run an async read
 * on the private io_context under a deadline through Impl::runFor, which marks the client ended on
 * any read error so later reads return empty at once. closedByServer repeats reads until that flag
 * is set or its deadline passes, and httpStatus opens its own separate connection.
 */
#include "WsClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace VornPlatform::Messaging::Broker::Test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    bool ended = false;

    /// Runs the operation with a deadline; false when it timed out or failed.
    template <class Start> bool runFor(std::chrono::milliseconds timeout, Start&& start)
    {
        // would_block marks "not finished": the handler overwrites it, so still seeing it after
        // run_for means the deadline passed.
        beast::error_code result = asio::error::would_block;
        start([&](beast::error_code error, size_t = 0) { result = error; });
        io.restart();
        io.run_for(timeout);
        if (result == asio::error::would_block) {
            // Cancelling and running to completion lets the pending handler fire now with an abort
            // error, instead of during a later call where it would write to this dead local.
            beast::get_lowest_layer(ws).cancel();
            io.restart();
            io.run();
            return false;
        }
        // Only a completed error ends the client; a timeout leaves the stream usable for another
        // read.
        if (result) {
            ended = true;
        }
        return !result;
    }
};

WsClient::WsClient(const std::string& host, int port, const std::string& origin, int receiveBuffer)
    : m_impl(std::make_unique<Impl>())
{
    tcp::resolver resolver(m_impl->io);
    // Setting the option needs an open but unconnected socket, so this path resolves, opens and
    // connects by hand.
    if (receiveBuffer > 0) {
        // Before the connect: the window is agreed on at the handshake.
        const tcp::endpoint endpoint = *resolver.resolve(host, std::to_string(port)).begin();
        tcp::socket& socket = beast::get_lowest_layer(m_impl->ws).socket();
        socket.open(endpoint.protocol());
        socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect(endpoint);
    } else {
        beast::get_lowest_layer(m_impl->ws).connect(resolver.resolve(host, std::to_string(port)));
    }
    m_impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) {
            request.set(beast::http::field::origin, origin);
        }
    }));
    m_impl->ws.handshake(host, "/platform/messages");
}

WsClient::~WsClient()
{
    beast::error_code ignored;
    beast::get_lowest_layer(m_impl->ws).socket().close(ignored);
}

void WsClient::sendText(const std::string& text)
{
    m_impl->ws.text(true);
    m_impl->ws.write(asio::buffer(text));
}

void WsClient::sendBinary(const std::string& data)
{
    m_impl->ws.binary(true);
    m_impl->ws.write(asio::buffer(data));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout)
{
    if (m_impl->ended) {
        return std::nullopt;
    }
    // False covers both a timeout and a failed read.
    if (!m_impl->runFor(timeout, [&](auto handler) { m_impl->ws.async_read(m_impl->buffer, handler); })) {
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(m_impl->buffer.data());
    // The whole buffer is consumed so the next message is not appended to this one.
    m_impl->buffer.consume(m_impl->buffer.size());
    return text;
}

bool WsClient::closedByServer(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_impl->ended && std::chrono::steady_clock::now() < deadline) {
        // The remaining time is recomputed on each pass; messages that arrive before the close are
        // read and dropped.
        read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return m_impl->ended;
}

int WsClient::httpStatus(const std::string& host, int port, const std::string& target)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.connect(resolver.resolve(host, std::to_string(port)));
    // 11 selects HTTP/1.1, which requires the Host header set below.
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target, 11);
    request.set(beast::http::field::host, host);
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream, buffer, response);
    return static_cast<int>(response.result_int());
}

} // namespace VornPlatform::Messaging::Broker::Test
