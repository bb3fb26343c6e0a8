#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/Socket/TlsUtils.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Messaging/Client/ConnectionException.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Requests.h>
#include <VornPlatform/Messaging/Client/ws/Client.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <openssl/ssl.h>
#include <optional>
#include <utility>

namespace VornPlatform::Messaging::Client {

ConnectionException::~ConnectionException() = default;

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

/// The broker's connection, plain and with TLS. Their WebSocket teardown (after the close frames,
/// or after the close frame we send on a broker's protocol error) drops the connection at once
/// instead of waiting for the broker to end it: a broker that broke the protocol will not.
struct BrokerTcpStream : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
};
struct BrokerTlsStream : beast::ssl_stream<BrokerTcpStream> {
    using beast::ssl_stream<BrokerTcpStream>::ssl_stream;
};

template <class Stream, class Handler> void closeAtOnce(Stream& stream, Handler&& handler)
{
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
}

// Found by argument-dependent lookup in place of Beast's teardown for the streams above.
template <class Handler> void async_teardown(beast::role_type, BrokerTcpStream& stream, Handler&& handler)
{
    closeAtOnce(stream, std::forward<Handler>(handler));
}
template <class Handler> void async_teardown(beast::role_type, BrokerTlsStream& stream, Handler&& handler)
{
    closeAtOnce(stream, std::forward<Handler>(handler));
}

/// The largest message a broker may send.
constexpr size_t readLimit = 16 * 1024 * 1024;
/// The read buffer kept between messages; one that grew beyond it for a large message is given back.
constexpr size_t keptReadBufferBytes = 64 * 1024;

[[noreturn]] void fail(const char* step, const beast::error_code& error)
{
    throw ConnectionException(Vorn::format("%s operation failed. | errorCode=%d | errorMsg=%s", step, error.value(),
                                           error.message().c_str()));
}

/// The close code sent for a broker's protocol error that ended a read, or 0 for another failure.
int closeCodeSentFor(const beast::error_code& error)
{
    if (error == websocket::error::message_too_big) {
        return websocket::close_code::too_big;
    }
    if (error == websocket::error::bad_frame_payload) {
        return websocket::close_code::bad_payload;
    }
    return 0;
}

} // namespace

using PlainStream = websocket::stream<BrokerTcpStream>;
using TlsStream = websocket::stream<BrokerTlsStream>;

struct Client::Impl {
    Impl(Client& owner, const Vorn::Net::Socket::TlsContext* context) : client(owner), tls(context) {}

    int port() const
    {
        const int given = client.url().port();
        if (given != 0) {
            return given;
        }
        return client.url().scheme() == "ws" ? 80 : 443;
    }

    /// Calls `f` with whichever stream this attempt uses.
    template <class F> void withStream(F&& f)
    {
        if (tls) {
            f(*secure);
        } else {
            f(*plain);
        }
    }

    void start(const tcp::resolver::results_type& endpoints)
    {
        withStream([&](auto& stream) {
            auto& lowest = beast::get_lowest_layer(stream);
            lowest.expires_after(client.m_settings.connectTimeout);
            lowest.async_connect(endpoints, [this, a = attempt.load()](beast::error_code error, const tcp::endpoint&) {
                if (a != attempt) {
                    return;
                }
                if (error) {
                    fail("Connection", error);
                }
                onConnected();
            });
        });
    }

    void onConnected()
    {
        if (tls) {
            auto& layer = secure->next_layer();
            const std::string& host = client.url().host();
            // Server names are host names; an address is not sent as one.
            beast::error_code notAnAddress;
            asio::ip::make_address(host, notAnAddress);
            if (notAnAddress) {
                SSL_set_tlsext_host_name(layer.native_handle(), host.c_str());
            }
            refusal.reset();
            if (tls->options().verifyPeer) {
                layer.set_verify_mode(asio::ssl::verify_peer);
                // OpenSSL checks the name with the chain, so a refusal says which check failed.
                if (!Vorn::Net::Socket::TlsUtils::expectPeerName(layer.native_handle(), host)) {
                    throw ConnectionException(Vorn::format("Invalid server name | host=%s", host.c_str()));
                }
                layer.set_verify_callback([this](bool preverified, asio::ssl::verify_context& context) {
                    if (!preverified) {
                        refusal = Vorn::Net::Socket::TlsUtils::certificateRefusal(context.native_handle());
                    }
                    return preverified;
                });
            }
            layer.async_handshake(asio::ssl::stream_base::client, [this, a = attempt.load()](beast::error_code error) {
                if (a != attempt) {
                    return;
                }
                if (error && refusal) {
                    throw ConnectionException(
                        Vorn::format("Handshake operation failed. | error=Certificate refused | reason=%s | "
                                     "subject=%s | issuer=%s",
                                     refusal->reason.c_str(), refusal->subject.c_str(), refusal->issuer.c_str()));
                }
                if (error) {
                    fail("Handshake", error);
                }
                handshake(*secure);
            });
        } else {
            handshake(*plain);
        }
    }

    template <class Stream> void handshake(Stream& stream)
    {
        beast::get_lowest_layer(stream).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = client.m_settings.handshakeTimeout;
        timeouts.idle_timeout = client.m_settings.idleTimeout;
        timeouts.keep_alive_pings = true;
        stream.set_option(timeouts);
        stream.read_message_max(readLimit);
        const std::string host = Vorn::Net::hostIPv6Aware(client.url().host()) + ":" + std::to_string(port());
        const std::string target = client.url().path().empty() ? "/" : client.url().path();
        stream.async_handshake(host, target, [this, a = attempt.load()](beast::error_code error) {
            if (a != attempt) {
                return;
            }
            if (error) {
                fail("Handshake", error);
            }
            client.m_log->info("Client connected.");
            connected = true;
            client.onHandshakeCompleted();
            client.m_manager->onConnected(client.url());
            read();
            flush();
        });
    }

    /// Reads the next message, unless what waits to be sent to the broker has reached the bound:
    /// then the read waits until the broker has taken some (a write completes).
    void readUnlessFull()
    {
        if (queuedBytes < client.m_settings.maxQueuedBytes) {
            read();
            return;
        }
        readWaits = true;
        if (!waitLogged) {
            waitLogged = true;
            client.m_log->warning(Vorn::format("The broker does not take what the client sends it: reading from it "
                                               "waits until it does | url=%s | queuedBytes=%zu | maximum=%zu",
                                               client.url().toString().c_str(), queuedBytes.load(),
                                               client.m_settings.maxQueuedBytes));
        }
    }

    /// Queues one frame's text for the broker, counted until it is written. Both ways in are bounded:
    /// a command's answer comes of a read, and reading stops once `maxQueuedBytes` wait
    /// (readUnlessFull), so at most one answer, its echo cut, lies beyond it; the manager sends a
    /// request only once the one before it was answered (Manager::sendNext).
    void queue(std::string text, bool answered)
    {
        queuedBytes += text.size();
        outgoing.push_back({std::move(text), answered});
        flush();
    }

    void read()
    {
        withStream([&](auto& stream) {
            stream.async_read(buffer, [this, a = attempt.load()](beast::error_code error, size_t) {
                if (a != attempt) {
                    return;
                }
                if (error == websocket::error::closed) {
                    replyTimer->cancel();
                    return;
                }
                if (const int sent = closeCodeSentFor(error)) {
                    throw ConnectionException(
                        Vorn::format("Closed the connection after a protocol error of the broker | closeCode=%d | "
                                     "error=%s",
                                     sent, error.message().c_str()));
                }
                if (error) {
                    fail("Read", error);
                }
                const Frame frame = Frame::parse(beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                if (buffer.capacity() > keptReadBufferBytes) {
                    buffer.shrink_to_fit();
                }
                if (frame.opcode == 1) {
                    client.m_manager->onMessage(client.url(), frame);
                } else if (frame.opcode == 2 || frame.opcode == 3) {
                    replyTimer->cancel();
                    client.m_manager->onResponse(client.url(), frame);
                } else if (frame.opcode == 4) {
                    // Answered on this connection, after what is already queued; no reply comes.
                    queue(client.m_manager->onCommand(client.url(), frame).toText(), false);
                } else {
                    throw Vorn::GenericException(
                        Vorn::format("Invalid OpCode in the response. | OpCode=%d", frame.opcode));
                }
                readUnlessFull();
            });
        });
    }

    /// Starts the next queued write or close, one at a time.
    void flush()
    {
        if (!connected || writing || (outgoing.empty() && !closeWanted)) {
            return;
        }
        writing = true;
        if (outgoing.empty()) {
            closeWanted = false;
            withStream([&](auto& stream) {
                stream.async_close(websocket::close_code::normal, [this, a = attempt.load()](beast::error_code error) {
                    if (a != attempt) {
                        return;
                    }
                    writing = false;
                    if (error) {
                        throw ConnectionException(
                            Vorn::format("Close send failed | error=%s", error.message().c_str()));
                    }
                });
            });
            return;
        }
        withStream([&](auto& stream) {
            stream.text(true);
            stream.async_write(asio::buffer(outgoing.front().text),
                               [this, a = attempt.load()](beast::error_code error, size_t) {
                                   if (a != attempt) {
                                       return;
                                   }
                                   const bool answered = outgoing.front().answered;
                                   queuedBytes -= outgoing.front().text.size();
                                   outgoing.pop_front();
                                   writing = false;
                                   if (error) {
                                       throw ConnectionException(
                                           Vorn::format("Write operation failed. | error=%s", error.message().c_str()));
                                   }
                                   if (answered) {
                                       armReplyTimer();
                                   }
                                   flush();
                                   if (std::exchange(readWaits, false)) {
                                       readUnlessFull();
                                   }
                               });
        });
    }

    void armReplyTimer()
    {
        replyTimer->expires_after(client.m_settings.replyTimeout);
        replyTimer->async_wait([this, a = attempt.load()](beast::error_code error) {
            if (!error && a == attempt) {
                throw ConnectionException("The broker did not answer the request in time");
            }
        });
    }

    /// The context of the attempt under way; only the task's thread makes and drops it.
    asio::io_context& currentIo()
    {
        Vorn::MutexLock lock(ioMutex);
        return *io;
    }

    Client& client;
    const Vorn::Net::Socket::TlsContext* tls;
    /// The I/O of the current attempt only: made by `reset`, dropped when the attempt has ended, so
    /// that a connection waiting between attempts (or for its turn in the queue) holds no
    /// descriptors. Posts from other threads take `ioMutex` and find no context between attempts.
    Vorn::Mutex ioMutex;
    std::unique_ptr<asio::io_context> io VORN_GUARDED_BY(ioMutex);
    /// The connection was dropped for the stop: no attempt runs its I/O any more.
    bool aborted VORN_GUARDED_BY(ioMutex) = false;
    std::optional<asio::steady_timer> replyTimer;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> secure;
    beast::flat_buffer buffer;
    /// What the certificate check of this attempt refused, if it refused.
    std::optional<Vorn::Net::Socket::TlsUtils::CertificateRefusal> refusal;
    struct Outgoing {
        std::string text;
        /// A request the broker answers (the reply timer runs for it), not an answer to a command.
        bool answered = true;
    };
    std::deque<Outgoing> outgoing;
    /// The bytes of `outgoing`'s texts; read by other threads (Client::queuedBytes).
    std::atomic<size_t> queuedBytes{0};
    /// No read is under way: `outgoing` holds the bound, the next write's completion reads on.
    bool readWaits = false;
    /// The wait was logged in this attempt (a slow broker may make the read wait often).
    bool waitLogged = false;
    bool connected = false;
    bool writing = false;
    bool closeWanted = false;
    /// Counts the attempts: handlers of an earlier attempt, run late, do nothing.
    std::atomic<int> attempt{0};
};

Client::Client(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
               const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager,
               const Vorn::Net::Socket::TlsContext* tls)
    : IClient(std::move(log), std::move(tasks), settings, url, manager), m_impl(std::make_unique<Impl>(*this, tls))
{
}

Client::~Client() = default;

void Client::reset()
{
    endAttempt();
    ++m_impl->attempt;
    m_impl->buffer.consume(m_impl->buffer.size());
    m_impl->outgoing.clear();
    m_impl->queuedBytes = 0;
    m_impl->readWaits = false;
    m_impl->waitLogged = false;
    m_impl->connected = false;
    m_impl->writing = false;
    m_impl->closeWanted = false;
    auto io = std::make_unique<asio::io_context>(1);
    m_impl->replyTimer.emplace(*io);
    if (m_impl->tls) {
        m_impl->secure = std::make_unique<TlsStream>(*io, *m_impl->tls->ctx());
    } else {
        m_impl->plain = std::make_unique<PlainStream>(*io);
    }
    Vorn::MutexLock lock(m_impl->ioMutex);
    m_impl->io = std::move(io);
    if (m_impl->aborted) {
        m_impl->io->stop();
    }
}

void Client::endAttempt()
{
    std::unique_ptr<asio::io_context> io;
    {
        Vorn::MutexLock lock(m_impl->ioMutex);
        io = std::move(m_impl->io);
    }
    // What runs on the context goes before it; its handlers, never to run, go with it.
    m_impl->replyTimer.reset();
    m_impl->plain.reset();
    m_impl->secure.reset();
    m_impl->connected = false;
    m_impl->writing = false;
    io.reset();
    m_impl->outgoing.clear();
    m_impl->queuedBytes = 0;
    // A large message's buffer is not held while the connection waits for its next attempt.
    m_impl->buffer = beast::flat_buffer();
}

void Client::connect()
{
    tcp::resolver resolver(m_impl->currentIo());
    m_impl->start(resolver.resolve(url().host(), std::to_string(m_impl->port())));
}

void Client::runIo()
{
    m_impl->currentIo().run();
}

void Client::send(const Frame& frame)
{
    Vorn::MutexLock lock(m_impl->ioMutex);
    if (!m_impl->io) {
        return; // sent again after the next handshake
    }
    asio::post(*m_impl->io, [impl = m_impl.get(), a = m_impl->attempt.load(), text = frame.toText()]() mutable {
        if (!impl->connected || a != impl->attempt) {
            return; // sent again after the next handshake
        }
        impl->queue(std::move(text), true);
    });
}

size_t Client::queuedBytes() const
{
    return m_impl->queuedBytes;
}

void Client::close()
{
    Vorn::MutexLock lock(m_impl->ioMutex);
    if (!m_impl->io) {
        return;
    }
    asio::post(*m_impl->io, [impl = m_impl.get(), a = m_impl->attempt.load()] {
        if (a != impl->attempt) {
            return;
        }
        impl->closeWanted = true;
        impl->flush();
    });
}

void Client::abort()
{
    Vorn::MutexLock lock(m_impl->ioMutex);
    m_impl->aborted = true;
    // The context's run returns at once, leaving its handlers unrun; the attempt's end then drops
    // the socket with them.
    if (m_impl->io) {
        m_impl->io->stop();
    }
}

} // namespace ws

} // namespace VornPlatform::Messaging::Client
