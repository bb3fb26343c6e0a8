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

#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/BlockPool.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/ReaderTimes.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/UntakenTotal.h>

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
#include <vector>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// The layer under a server's WebSocket stream through which every byte to the peer goes: Beast's
/// own writes (the handshake answer, pong, ping, close) and the whole frames the owner appends join
/// one queue in the order they come, so nothing can cut into a frame, and everything that queued
/// up while a send was under way leaves with the next single send. A write of Beast's completes once
/// its last byte is handed to the socket. What waits here is what the peer has not yet taken; the
/// owner bounds it. Small pieces are copied into a chain of fixed-size blocks from a pool: memory
/// follows what waits, and a block goes back as soon as its bytes are sent. A large payload that
/// many connections send alike (a message to every subscriber of a topic) is queued by reference
/// to the one shared buffer instead of a copy per connection, and counts once in the server's total
/// however many connections queue it (UntakenTotal). Loop thread only.
class OutgoingLayer {
public:
    using Executor = boost::asio::io_context::executor_type;
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
    using NextLayer = boost::beast::basic_stream<boost::asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;
    using executor_type = Executor;
    using next_layer_type = NextLayer;

    using TimePoint = Vorn::TimeSource::SteadyPoint;

    /// A part of a frame at least this long, with a keeper that owns it, is queued by reference:
    /// below it a copy costs less than the piece that would point to it.
    static constexpr size_t sharedPartMin = 4096;

    /// Blocks come from `pool`, shared by the layers of one loop; a pool of its own when empty.
    /// The backlog and the peer's progress are timed on `time` (the system's clocks when empty).
    explicit OutgoingLayer(Socket socket, std::shared_ptr<BlockPool> pool = nullptr,
                           std::shared_ptr<Vorn::TimeSource> time = nullptr);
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
    /// after another. A message frame counts in unsentMessages() until its last byte is sent. With
    /// `shared`, which must own every part's bytes, a part of at least sharedPartMin bytes is
    /// queued by reference (kept alive by `shared` until sent) instead of copied.
    void appendTextFrame(std::initializer_list<std::string_view> payload, bool isMessage,
                         const std::shared_ptr<const void>& shared = nullptr);
    /// What appendTextFrame() of the same frame would add to the total now: the bytes it copies,
    /// and the parts it queues by reference that no queue of the total holds yet.
    size_t addedToTotal(std::initializer_list<std::string_view> payload, bool shared) const;
    /// Starts sending what is queued, unless a send is under way: its end sends the rest.
    void flush();
    /// Calls `taken` once every byte appended so far has been handed to the socket: at once when
    /// nothing waits. Never after a failed send.
    void whenSent(std::function<void()> taken);

    /// What waits here above `level` bytes from now on marks a backlog (see ReaderTimes).
    void setBacklogLevel(size_t level) { m_reader.setBacklogLevel(level); }
    /// The times the rules on slow readers judge this peer by: since when a backlog has lasted
    /// (a peer that reads on is judged on what it takes, not on how long the server's own backlog
    /// for it lasts) and when the peer last took a byte.
    const ReaderTimes& readerTimes() const { return m_reader; }

    /// Since when bytes have waited here without the peer taking any: empty while nothing waits.
    /// A peer that reads keeps moving it on (see lookAtPeer()); one that has stopped keeps the time
    /// it stopped.
    std::optional<TimePoint> stalledSince() const
    {
        return m_size > 0 ? std::optional(m_reader.lastTaken()) : std::nullopt;
    }

    /// Looks at the socket: bytes that left it for the peer after the peer had shut its window
    /// count as taken (stalledSince() moves on). A peer that reads slowly opens its window again
    /// and again long before the socket has room for more of what waits here, so its sends can
    /// take a while to end; one that never reads leaves its window shut. Called at the latest
    /// when the server must choose whom to close.
    void lookAtPeer(TimePoint now);
    /// lookAtPeer() while bytes wait, at most every few milliseconds: cheap enough per frame.
    void lookAtPeerNowAndThen();

    /// What waits for the peer, the payloads queued by reference included: what the peer has not
    /// taken, which its own bound is on.
    size_t unsentBytes() const { return m_size; }
    /// What the queue holds of its own for what waits: its whole blocks, partly filled ones too.
    /// The payloads it queued by reference are held by the total once for all the queues.
    size_t heldBytes() const { return m_blocks.size() * BlockPool::blockSize; }
    /// From now on heldBytes() is kept added into `total`, which sums the layers of a whole
    /// server, and each payload queued by reference is held there until sent; `total` must outlive
    /// the counting.
    void countUnsentIn(UntakenTotal& total);
    /// Takes this layer out of its total at once, its holds on shared payloads too, as though
    /// nothing waited any more: for a connection that is over, whose buffers go once the aborted
    /// send has ended.
    void stopCounting();
    /// Appended and not yet part of a send.
    size_t queuedBytes() const { return m_size - m_inFlight; }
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
                size_t size = 0;
                bool first = true;
                for (auto it = boost::asio::buffer_sequence_begin(data); it != boost::asio::buffer_sequence_end(data);
                     ++it) {
                    const boost::asio::const_buffer piece(*it);
                    // Beast writes a frame in one piece, so its first byte tells a close frame.
                    if (first && piece.size() > 0) {
                        first = false;
                        m_closing = m_closing || *static_cast<const unsigned char*>(piece.data()) == closeFrameStart;
                    }
                    append(static_cast<const char*>(piece.data()), piece.size());
                    size += piece.size();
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

    /// One stretch of what waits: bytes in the blocks (no keeper) or in a buffer `keeper` shares,
    /// counted in the total by `hold` while this layer counts.
    struct Piece {
        const char* data;
        size_t size;
        std::shared_ptr<const void> keeper;
        std::shared_ptr<const void> hold;
    };

    /// Copies into the blocks.
    void append(const char* data, size_t size);
    /// Queues bytes by reference; `keeper` owns them.
    void appendShared(std::string_view data, std::shared_ptr<const void> keeper);
    /// Drops the first `size` bytes, which the socket has taken; emptied blocks go back.
    void consume(size_t size);
    void releaseBlocks();
    void onSent(const boost::beast::error_code& error, size_t sent);
    void completeWriters();
    void noteBacklog();
    void updateTotal();

    NextLayer m_next;
    std::shared_ptr<BlockPool> m_pool;
    /// What waits, piece by piece in the order it leaves. The bytes copied into the blocks run
    /// from m_head of the first block to before m_tail of the last. The first m_inFlight bytes are
    /// under way in the current send and untouched until it ends (the socket may still read them);
    /// the rest leaves with the next.
    std::deque<Piece> m_pieces;
    std::deque<char*> m_blocks;
    size_t m_head = 0;
    size_t m_tail = 0;
    size_t m_size = 0;
    size_t m_blockBytes = 0;
    size_t m_inFlight = 0;
    std::vector<boost::asio::const_buffer> m_gathered;
    std::shared_ptr<Vorn::TimeSource> m_time;
    ReaderTimes m_reader;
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
    std::weak_ptr<void> m_owner;
    std::function<void()> m_onFailure;
    UntakenTotal* m_total = nullptr;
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
