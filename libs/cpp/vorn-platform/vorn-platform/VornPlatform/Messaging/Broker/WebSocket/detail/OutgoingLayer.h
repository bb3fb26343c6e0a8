#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// The layer under a server's WebSocket stream through which every byte to the peer goes: Beast's
/// own writes (the handshake answer, pong, ping, close) and the whole frames the owner appends join
/// one queue in the order they come, so nothing can cut into a frame, and everything that queued
/// up while a send was under way leaves with the next single send. A write of Beast's completes once
/// its last byte is handed to the socket. What waits here is what the peer has not yet taken; the
/// owner bounds it. Loop thread only.
class OutgoingLayer {
public:
    using Executor = boost::asio::io_context::executor_type;
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
    using NextLayer = boost::beast::basic_stream<boost::asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;
    using executor_type = Executor;
    using next_layer_type = NextLayer;

    explicit OutgoingLayer(Socket socket);
    /// Only before counting starts (countUnsentIn): a moved layer would be counted twice.
    OutgoingLayer(OutgoingLayer&&) = default;
    /// What it still counts in a total leaves it.
    ~OutgoingLayer();

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    NextLayer& next_layer() noexcept { return m_next; }
    const NextLayer& next_layer() const noexcept { return m_next; }

    /// Kept alive while a send is under way (the connection that owns this layer); `onFailure`
    /// hears of a send that failed, after which nothing more is sent.
    void setOwner(std::weak_ptr<void> owner, std::function<void()> onFailure);

    /// Appends one text frame (final, unmasked: the server's side) whose payload is the parts one
    /// after another. A message frame counts in unsentMessages() until its last byte is sent.
    void appendTextFrame(std::initializer_list<std::string_view> payload, bool isMessage);
    /// Starts sending what is queued, unless a send is under way: its end sends the rest.
    void flush();
    /// Calls `taken` once every byte appended so far has been handed to the socket: at once when
    /// nothing waits. Never after a failed send.
    void whenSent(std::function<void()> taken);

    /// What waits here above `level` bytes from now on marks a backlog: backlogSince() tells since
    /// when it has stayed above, without a pause.
    void setBacklogLevel(size_t level) { m_backlogLevel = level; }
    /// Since when more than the backlog level has waited without once falling to it; empty while
    /// it has not.
    std::optional<std::chrono::steady_clock::time_point> backlogSince() const { return m_backlogSince; }

    size_t unsentBytes() const { return m_sending.size() + m_queued.size(); }
    /// What the queue holds in memory for what waits: its buffers' capacity. A buffer that has
    /// emptied keeps at most a small capacity, so a client that has taken a burst holds little.
    size_t heldBytes() const { return m_sending.capacity() + m_queued.capacity(); }
    /// From now on heldBytes() is kept added into `total`, which sums the layers of a whole
    /// server; `total` must outlive the counting.
    void countUnsentIn(size_t& total);
    /// Takes this layer out of its total at once, as though nothing waited any more: for a
    /// connection that is over, whose buffers go once the aborted send has ended.
    void stopCounting();
    /// What this layer adds to its total now.
    size_t countedBytes() const { return m_counted; }
    /// Appended and not yet part of a send.
    size_t queuedBytes() const { return m_queued.size(); }
    int64_t unsentMessages() const { return static_cast<int64_t>(m_messageEnds.size()); }
    /// A close frame is queued: no frame may follow it.
    bool closing() const { return m_closing; }

    template <class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return m_next.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& data) {
                const size_t size = boost::asio::buffer_size(data);
                const size_t start = m_queued.size();
                m_queued.resize(start + size);
                boost::asio::buffer_copy(boost::asio::buffer(m_queued.data() + start, size), data);
                // Beast writes a frame in one piece, so its first byte tells a close frame.
                if (size > 0 && static_cast<unsigned char>(m_queued[start]) == closeFrameStart) {
                    m_closing = true;
                }
                m_appended += size;
                noteBacklog();
                m_writers.push_back(Writer{m_appended, size, Handler(std::move(handler))});
                if (m_failed) {
                    completeWriters();
                } else {
                    flush();
                }
            },
            token, buffers);
    }

private:
    static constexpr unsigned char closeFrameStart = 0x88; // FIN and the close opcode
    using Handler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
    /// A write of Beast's waiting for its bytes to be sent: done once `end` bytes in all are.
    struct Writer {
        uint64_t end;
        size_t size;
        Handler handler;
    };

    void onSent(const boost::beast::error_code& error, size_t sent);
    void completeWriters();
    void noteBacklog();
    void updateTotal();

    NextLayer m_next;
    /// Under way in the current send; untouched until it ends (the socket may still read it).
    std::string m_sending;
    /// Appended since; leaves with the next send.
    std::string m_queued;
    bool m_sendUnderWay = false;
    bool m_failed = false;
    bool m_closing = false;
    boost::beast::error_code m_error;
    /// Bytes appended and sent since the start, to know when a frame has left.
    uint64_t m_appended = 0;
    uint64_t m_sent = 0;
    std::deque<uint64_t> m_messageEnds;
    std::deque<Writer> m_writers;
    /// Waiting for the bytes up to `first` to be sent.
    std::deque<std::pair<uint64_t, std::function<void()>>> m_sentWatchers;
    size_t m_backlogLevel = SIZE_MAX;
    std::optional<std::chrono::steady_clock::time_point> m_backlogSince;
    std::weak_ptr<void> m_owner;
    std::function<void()> m_onFailure;
    size_t* m_total = nullptr;
    size_t m_counted = 0;
};

// Found by Beast through the layer's namespace: the closing handshake ends on the socket.
void teardown(boost::beast::role_type role, OutgoingLayer& layer, boost::beast::error_code& error);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, OutgoingLayer& layer, TeardownHandler&& handler)
{
    boost::beast::websocket::async_teardown(role, layer.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
