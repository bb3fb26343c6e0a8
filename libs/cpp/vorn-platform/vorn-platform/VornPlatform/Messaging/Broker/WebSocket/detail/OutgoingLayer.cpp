#include <VornPlatform/Messaging/Broker/WebSocket/detail/OutgoingLayer.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <vector>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

/// An emptied buffer keeps up to this much for the next frames; a larger one is given back.
constexpr size_t keptCapacity = 64 * 1024;

void releaseIfEmpty(std::string& buffer)
{
    if (buffer.empty() && buffer.capacity() > keptCapacity) {
        std::string().swap(buffer);
    }
}

} // namespace

OutgoingLayer::OutgoingLayer(Socket socket) : m_next(std::move(socket)) {}

OutgoingLayer::~OutgoingLayer()
{
    stopCounting();
}

void OutgoingLayer::countUnsentIn(size_t& total)
{
    stopCounting();
    m_total = &total;
    updateTotal();
}

void OutgoingLayer::stopCounting()
{
    if (m_total != nullptr) {
        *m_total -= m_counted;
        m_total = nullptr;
    }
    m_counted = 0;
}

void OutgoingLayer::updateTotal()
{
    if (m_total != nullptr) {
        const size_t held = heldBytes();
        *m_total = *m_total - m_counted + held;
        m_counted = held;
    }
}

void OutgoingLayer::setOwner(std::weak_ptr<void> owner, std::function<void()> onFailure)
{
    m_owner = std::move(owner);
    m_onFailure = std::move(onFailure);
}

void OutgoingLayer::appendTextFrame(std::initializer_list<std::string_view> payload, bool isMessage)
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
    m_queued.append(header, headerSize);
    for (const std::string_view part : payload) {
        m_queued.append(part);
    }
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
    if (m_sent >= m_appended) {
        taken();
        return;
    }
    m_sentWatchers.emplace_back(m_appended, std::move(taken));
}

void OutgoingLayer::noteBacklog()
{
    updateTotal();
    if (unsentBytes() <= m_backlogLevel) {
        m_backlogSince.reset();
    } else if (!m_backlogSince) {
        m_backlogSince = std::chrono::steady_clock::now();
    }
}

void OutgoingLayer::flush()
{
    if (m_sendUnderWay || m_failed) {
        return;
    }
    if (m_sending.empty()) {
        m_sending.swap(m_queued);
        releaseIfEmpty(m_queued);
    } else {
        // What a partial send left comes first.
        m_sending.append(m_queued);
        m_queued.clear();
        releaseIfEmpty(m_queued);
    }
    updateTotal();
    if (m_sending.empty()) {
        return;
    }
    m_sendUnderWay = true;
    m_next.socket().async_write_some(
        asio::buffer(m_sending),
        [this, owner = m_owner.lock()](const beast::error_code& error, size_t sent) { onSent(error, sent); });
}

void OutgoingLayer::onSent(const beast::error_code& error, size_t sent)
{
    m_sendUnderWay = false;
    if (error) {
        m_failed = true;
        m_error = error;
        std::string().swap(m_sending);
        std::string().swap(m_queued);
        m_sentWatchers.clear();
        updateTotal();
        completeWriters();
        if (m_onFailure) {
            m_onFailure();
        }
        return;
    }
    m_sent += sent;
    m_sending.erase(0, sent);
    releaseIfEmpty(m_sending);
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
    flush();
    for (auto& call : taken) {
        call();
    }
}

void OutgoingLayer::completeWriters()
{
    while (!m_writers.empty() && (m_failed || m_writers.front().end <= m_sent)) {
        Writer writer = std::move(m_writers.front());
        m_writers.pop_front();
        const size_t written = m_failed ? 0 : writer.size;
        asio::post(get_executor(), beast::bind_front_handler(std::move(writer.handler), m_error, written));
    }
}

void teardown(beast::role_type role, OutgoingLayer& layer, beast::error_code& error)
{
    beast::websocket::teardown(role, layer.next_layer().socket(), error);
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
