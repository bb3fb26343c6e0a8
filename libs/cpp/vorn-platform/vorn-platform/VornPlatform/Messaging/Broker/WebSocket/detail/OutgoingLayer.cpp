/*
 * A send queue layered over a socket for a WebSocket stream. Text frames are built here: headers
 * and small parts are copied into pool blocks, while large shared parts are referenced and kept
 * alive by their keeper. `flush` hands the socket one gathered write at a time. `onSent` consumes
 * the bytes sent, gives blocks back, fires watchers and pending writers, and starts the next
 * write. While counting, the layer reports the bytes it holds into a shared `UntakenTotal`, and
 * `m_reader` follows how the peer takes bytes, for the limits on slow clients.
 */
#include <Vorn/Net/Socket/SendQueueReport.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/OutgoingLayer.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

/// One send hands the socket at most this many bytes: more than a socket takes at once.
constexpr size_t bytesPerSend = 1024 * 1024;
/// ... in at most this many pieces (what the socket layer gathers in one call).
constexpr size_t piecesPerSend = 64;
/// The largest header of a frame the server sends: unmasked, with a 64-bit length.
constexpr size_t frameHeaderMax = 10;

} // namespace

// With no pool given, the layer gets a private pool of its own; with no time source, the real
// clocks are used.
OutgoingLayer::OutgoingLayer(Socket socket, std::shared_ptr<BlockPool> pool, std::shared_ptr<Vorn::TimeSource> time)
    : m_next(std::move(socket)), m_pool(pool ? std::move(pool) : std::make_shared<BlockPool>()),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

// The total first loses this layer's count, then the blocks go back.
OutgoingLayer::~OutgoingLayer()
{
    stopCounting();
    releaseBlocks();
}

void OutgoingLayer::append(const char* data, size_t size)
{
    if (m_failed) {
        return; // nothing more leaves: nothing more is held
    }
    // The queue was empty, so the peer's wait for these bytes starts now.
    if (size > 0 && m_size == 0) {
        // The peer has taken everything so far: waiting starts now.
        m_reader.startWaiting(m_time->steadyTime());
    }
    while (size > 0) {
        // A new block is taken when there is none yet or the last one is full. With a tail at
        // 16000 and 1000 bytes to copy, 384 bytes fill the block and 616 start a fresh one.
        if (m_blocks.empty() || m_tail == BlockPool::blockSize) {
            m_blocks.push_back(m_pool->take());
            m_tail = 0;
        }
        const size_t part = std::min(size, BlockPool::blockSize - m_tail);
        char* const at = m_blocks.back() + m_tail;
        std::memcpy(at, data, part);
        // Bytes that follow the last piece in the same block join it.
        if (!m_pieces.empty() && !m_pieces.back().keeper && m_pieces.back().data + m_pieces.back().size == at) {
            m_pieces.back().size += part;
        } else {
            m_pieces.push_back(Piece{at, part, nullptr, nullptr});
        }
        m_tail += part;
        m_size += part;
        // `m_blockBytes` counts only copied bytes still queued; `consume` uses it to tell when
        // every block can go back.
        m_blockBytes += part;
        data += part;
        size -= part;
    }
}

void OutgoingLayer::appendShared(std::string_view data, std::shared_ptr<const void> keeper)
{
    if (m_failed || data.empty()) {
        return;
    }
    if (m_size == 0) {
        m_reader.startWaiting(m_time->steadyTime());
    }
    // Nothing is copied: the keeper holds the memory until the piece leaves, and the hold counts
    // it in the total while counting is on.
    m_pieces.push_back(Piece{data.data(), data.size(), std::move(keeper), m_total ? m_total->hold(data) : nullptr});
    m_size += data.size();
}

// `size` must not exceed what is queued, since pieces are taken from the front without a check.
void OutgoingLayer::consume(size_t size)
{
    m_size -= size;
    while (size > 0) {
        Piece& piece = m_pieces.front();
        const size_t part = std::min(size, piece.size);
        if (!piece.keeper) {
            m_blockBytes -= part;
            // Copied bytes sit back to back across the blocks, so `m_head` moves only for them.
            m_head += part;
        }
        piece.data += part;
        piece.size -= part;
        size -= part;
        if (piece.size == 0) {
            m_pieces.pop_front();
        }
    }
    // This also returns a partly filled last block, so the next copy starts at offset 0.
    if (m_blockBytes == 0) {
        // Every copied byte has left: the blocks go back, the next copy starts a fresh one.
        for (char* block : m_blocks) {
            m_pool->giveBack(block);
        }
        m_blocks.clear();
        m_head = 0;
        m_tail = 0;
        return;
    }
    // With `m_head` at 20000, one block goes back and `m_head` becomes 3616.
    while (m_head >= BlockPool::blockSize) {
        m_pool->giveBack(m_blocks.front());
        m_blocks.pop_front();
        m_head -= BlockPool::blockSize;
    }
}

void OutgoingLayer::releaseBlocks()
{
    for (char* block : m_blocks) {
        m_pool->giveBack(block);
    }
    m_blocks.clear();
    m_pieces.clear();
    m_head = 0;
    m_tail = 0;
    m_size = 0;
    m_blockBytes = 0;
}

void OutgoingLayer::countUnsentIn(UntakenTotal& total)
{
    // Any previous total is released first, so one layer is never counted twice.
    stopCounting();
    m_total = &total;
    for (Piece& piece : m_pieces) {
        if (piece.keeper) {
            piece.hold = total.hold({piece.data, piece.size});
        }
    }
    updateTotal();
}

void OutgoingLayer::stopCounting()
{
    if (m_total != nullptr) {
        m_total->remove(m_counted);
        for (Piece& piece : m_pieces) {
            piece.hold.reset();
        }
        m_total = nullptr;
    }
    // Reset even when no total was set, so the next `updateTotal` starts from zero.
    m_counted = 0;
}

void OutgoingLayer::updateTotal()
{
    if (m_total != nullptr) {
        // Replacing the old count with the new one moves the total by the difference.
        const size_t held = heldBytes();
        m_total->remove(m_counted);
        m_total->add(held);
        m_counted = held;
    }
}

size_t OutgoingLayer::addedToTotal(std::initializer_list<std::string_view> payload, bool shared) const
{
    // Every frame is estimated with the largest header, 10 bytes. A shared large part counts what
    // a hold of it would add to the total; any other part counts its full size.
    size_t added = frameHeaderMax;
    for (const std::string_view part : payload) {
        added +=
            shared && part.size() >= sharedPartMin && m_total != nullptr ? m_total->addedByHold(part) : part.size();
    }
    return added;
}

void OutgoingLayer::setOwner(std::weak_ptr<void> owner, std::function<void()> onFailure)
{
    // `flush` locks the owner into each write's handler, so the owner outlives a write still under
    // way.
    m_owner = std::move(owner);
    m_onFailure = std::move(onFailure);
}

void OutgoingLayer::appendTextFrame(std::initializer_list<std::string_view> payload, bool isMessage,
                                    const std::shared_ptr<const void>& shared)
{
    if (m_failed) {
        return;
    }
    uint64_t length = 0;
    for (const std::string_view part : payload) {
        length += part.size();
    }
    // The server's frames are not masked; the length takes 1, 1+2 or 1+8 bytes.
    char header[10];
    // Payload lengths pick the header: 125 bytes gives the 2-byte header, 300 gives 126, 0x01,
    // 0x2C, and 70000 gives 127 followed by eight big-endian length bytes.
    size_t headerSize = 2;
    header[0] = static_cast<char>(0x81); // FIN, text
    if (length < 126) {
        header[1] = static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<char>(length >> 8);
        header[3] = static_cast<char>(length & 0xFF);
        headerSize = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) {
            header[2 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xFF);
        }
        headerSize = 10;
    }
    append(header, headerSize);
    for (const std::string_view part : payload) {
        // Only parts of at least `sharedPartMin` bytes, and only with a keeper, are referenced
        // instead of copied.
        if (shared && part.size() >= sharedPartMin) {
            appendShared(part, shared);
        } else {
            append(part.data(), part.size());
        }
    }
    // `m_appended` is the running byte offset of the whole stream; message ends are marked on it
    // and dropped as `m_sent` passes them.
    m_appended += headerSize + length;
    if (isMessage) {
        m_messageEnds.push_back(m_appended);
    }
    noteBacklog();
}

void OutgoingLayer::whenSent(std::function<void()> taken)
{
    if (m_failed) {
        return;
    }
    // A watcher fires once every byte appended so far has been sent, at once if that is already
    // so. After a failure it is never called.
    if (m_sent >= m_appended) {
        taken();
        return;
    }
    m_sentWatchers.emplace_back(m_appended, std::move(taken));
}

void OutgoingLayer::noteBacklog()
{
    updateTotal();
    m_reader.noteBacklog(unsentBytes(), m_sent, m_time->steadyTime());
}

void OutgoingLayer::flush()
{
    // Only one write is under way at a time; `onSent` starts the next.
    if (m_sendUnderWay || m_failed || m_size == 0) {
        return;
    }
    // What a partial send left comes first: the queue starts with it.
    m_gathered.clear();
    size_t gathered = 0;
    // The gathered write is capped at 64 pieces and 1 MiB, and the last piece is cut to fit.
    for (size_t i = 0; i < m_pieces.size() && i < piecesPerSend && gathered < bytesPerSend; ++i) {
        const size_t part = std::min(m_pieces[i].size, bytesPerSend - gathered);
        m_gathered.emplace_back(m_pieces[i].data, part);
        gathered += part;
    }
    m_inFlight = gathered;
    m_sendUnderWay = true;
    m_next.socket().async_write_some(m_gathered, [this, owner = m_owner.lock()](const beast::error_code& error,
                                                                                size_t sent) { onSent(error, sent); });
}

void OutgoingLayer::onSent(const beast::error_code& error, size_t sent)
{
    // A send error fails the layer for good: queued bytes and watchers are dropped, and waiting
    // writers complete with the error and 0 bytes. `m_onFailure` runs last.
    m_sendUnderWay = false;
    m_inFlight = 0;
    if (error) {
        m_failed = true;
        m_error = error;
        releaseBlocks();
        m_sentWatchers.clear();
        updateTotal();
        completeWriters();
        if (m_onFailure) {
            m_onFailure();
        }
        return;
    }
    // Any progress at all counts as the peer taking bytes.
    if (sent > 0) {
        m_reader.sent(m_time->steadyTime());
    }
    m_sent += sent;
    consume(sent);
    while (!m_messageEnds.empty() && m_messageEnds.front() <= m_sent) {
        m_messageEnds.pop_front();
    }
    noteBacklog();
    completeWriters();
    std::vector<std::function<void()>> taken;
    while (!m_sentWatchers.empty() && m_sentWatchers.front().first <= m_sent) {
        taken.push_back(std::move(m_sentWatchers.front().second));
        m_sentWatchers.pop_front();
    }
    // The next write starts before the watchers run, so bytes they append only join the queue.
    flush();
    for (auto& call : taken) {
        call();
    }
}

void OutgoingLayer::lookAtPeer(TimePoint now)
{
    const auto report = Vorn::Net::Socket::sendQueueReport(m_next.socket().native_handle());
    if (!report) {
        m_reader.lookedInVain(now); // the socket is gone or does not tell
        return;
    }
    // What the socket accepted and holds has not left it.
    m_reader.looked(m_sent - std::min<uint64_t>(m_sent, report->unsent), report->peerShut(), now);
}

void OutgoingLayer::lookAtPeerNowAndThen()
{
    // An empty queue makes no client wait, so the socket is not asked.
    if (m_size == 0) {
        return;
    }
    const auto now = m_time->steadyTime();
    if (m_reader.lookDue(now)) {
        lookAtPeer(now);
    }
}

void OutgoingLayer::completeWriters()
{
    while (!m_writers.empty() && (m_failed || m_writers.front().end <= m_sent)) {
        Writer writer = std::move(m_writers.front());
        m_writers.pop_front();
        const size_t written = m_failed ? 0 : writer.size;
        // Posted, not called, so a writer's handler runs later on the executor and never inside
        // this call.
        asio::post(get_executor(), beast::bind_front_handler(std::move(writer.handler), m_error, written));
    }
}

void teardown(beast::role_type role, OutgoingLayer& layer, beast::error_code& error)
{
    // The stream's teardown reaches through this layer to close the socket beneath it.
    beast::websocket::teardown(role, layer.next_layer().socket(), error);
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
