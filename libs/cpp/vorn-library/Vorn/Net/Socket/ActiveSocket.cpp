/*
 * A connected TCP socket for client or server mode whose descriptor lives in one of three forms: a
 * bare blocking descriptor, an Asio socket, or an Asio socket wrapped in a TLS stream. Plain sends
 * and receives first try the descriptor directly through executeDirectOp with poll() readiness;
 * when that path returns false, or under TLS, the call goes through an Asio operation run by
 * executeAsyncOp under the socket's time-out. asioSocket turns a bare descriptor into an Asio
 * socket on first need, and startTls then moves that socket into the TLS stream, so the forms only
 * ever advance in that order. m_impl keeps the per-socket state (peerClosed, lastReceiveFull, the
 * cached kernel receive time-out), while m_core holds the I/O context, the mutex and the
 * certificate VerifyState.
 */
#include <Vorn/Net/Socket/detail/SocketCore.h>
#include <Vorn/Net/Socket/SendQueueReport.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <Vorn/Format.h>

namespace Vorn::Net::Socket {

namespace {

// Operation names handed to each operation and to its exceptions, so a failure names the method it
// came from.
const std::string kConnect = "Vorn::Net::Socket::ActiveSocket::connectBlocking";
const std::string kSend = "Vorn::Net::Socket::ActiveSocket::sendSome";
const std::string kReceive = "Vorn::Net::Socket::ActiveSocket::receiveBlocking";
const std::string kShutdown = "Vorn::Net::Socket::ActiveSocket::shutdown";
const std::string kStartTls = "Vorn::Net::Socket::ActiveSocket::startTls";
// Each receive asks for at most this many bytes; a plain receive that fills it sets
// lastReceiveFull, so the next one tries at once instead of polling.
constexpr size_t kReceiveChunk = 4096;

// One SSL ex-data slot, allocated on first use and kept for the process, under which startTls
// stores the core's VerifyState for verifyCertificate to find.
int verifyStateIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Runs inside OpenSSL: records the refusal and returns; never throws.
int verifyCertificate(int preverified, X509_STORE_CTX* store) noexcept
{
    // OpenSSL's own checks passed this certificate of the chain.
    if (preverified) {
        return 1;
    }
    // Finds the SSL connection behind the store and then the VerifyState startTls attached;
    // without one the refusal cannot be recorded and the certificate is simply refused.
    SSL* ssl =
        store ? static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())) : nullptr;
    auto* state = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, verifyStateIndex())) : nullptr;
    if (state == nullptr) {
        return 0;
    }
    // certificateRefusal may throw, and no exception may cross back into OpenSSL, so the failure
    // is still marked, only without a reason.
    try {
        // An operator tells a clock problem from a name or trust problem by the reason.
        state->refusal = TlsUtils::certificateRefusal(store);
        state->failed = true;
    } catch (...) {
        state->failed = true;
    }
    // Zero makes the handshake fail; the caller reads the stored refusal afterwards.
    return 0;
}

// One non-blocking transfer, repeated when a signal interrupts it: true once it moved bytes (or
// met the end of the stream), false when it would block; throws on failure.
template <class Call> bool nonBlockingCall(Call&& call, ssize_t& result, const std::string& operation)
{
    for (;;) {
        result = call();
        // Zero also counts as done: for recv it is the peer's end of stream.
        if (result >= 0) {
            return true;
        }
        // Nothing can move now; the caller waits for readiness instead.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            throw systemCallFailure(operation, errno);
        }
    }
}

// The endpoint of a descriptor, failing with Asio's error text like the Asio socket's own calls.
tcp::endpoint endpointOf(int fd, bool remote)
{
    tcp::endpoint endpoint;
    // The endpoint's capacity is the largest address it holds; the system call writes the real
    // size into length, which resize records (16 bytes for IPv4, 28 for IPv6).
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if ((remote ? ::getpeername(fd, endpoint.data(), &length) : ::getsockname(fd, endpoint.data(), &length)) != 0) {
        asio::detail::throw_error(boost::system::error_code(errno, boost::system::system_category()),
                                  remote ? "remote_endpoint" : "local_endpoint");
    }
    endpoint.resize(length);
    return endpoint;
}

// True when host parses as an IPv4 or IPv6 address; startTls then neither sends it as SNI nor,
// since expectPeerName is skipped, asks the certificate to carry that name.
bool isAddressLiteral(const std::string& host)
{
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

// Returns the TCP socket Asio works on: the TLS stream's lower layer once TLS started, otherwise
// an Asio socket made on first need. A bare descriptor is handed over here and bare set to -1, so
// from then on only the Asio socket closes it.
tcp::socket& ActiveSocket::Impl::asioSocket(asio::io_context& io)
{
    if (tls) {
        return tls->next_layer();
    }
    if (!socket) {
        tcp::socket made(io);
        if (bare >= 0) {
            // assign needs the protocol, which is read from the descriptor's own local address.
            made.assign(endpointOf(bare, false).protocol(), bare);
            bare = -1;
        }
        socket.emplace(std::move(made));
    }
    return *socket;
}

ActiveSocket::ActiveSocket(Mode mode) : m_impl(std::make_unique<Impl>(mode)) {}

ActiveSocket::~ActiveSocket()
{
    // Closes whichever form holds the descriptor; Asio's error is ignored, as a destructor cannot
    // report it.
    if (m_impl->bare >= 0) {
        ::close(m_impl->bare);
    } else if (tcp::socket* socket = m_impl->lowest()) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

// An address literal is used as is. A name is resolved to the first IPv4 result, else the first
// result of any family; with no results the IPv4 any-address with port 0 comes back.
static tcp::endpoint resolveEndpoint(asio::io_context& io, const std::string& host, int port)
{
    boost::system::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        return tcp::endpoint(literal, static_cast<unsigned short>(port));
    }
    tcp::resolver resolver(io);
    // address_configured keeps only the families the host has an address configured for.
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured);
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            return entry.endpoint();
        }
    }
    if (!results.empty()) {
        return results.begin()->endpoint();
    }
    return tcp::endpoint(asio::ip::address_v4::any(), 0);
}

void ActiveSocket::connectBlocking(const std::string& host, int port,
                                   const std::optional<std::chrono::milliseconds>& timeout)
{
    // Only a client-mode socket connects; forceServerMode makes one refuse.
    if (m_impl->mode == Mode::Server) {
        throw InvalidOperationException(
            format("Can not connect socket to address %s. Socket is not in client mode.", host.c_str()));
    }
    executeAsyncOp(
        [&] {
            const tcp::endpoint endpoint = resolveEndpoint(m_core->io, host, port);
            tcp::socket& socket = m_impl->asioSocket(m_core->io);
            socket.open(endpoint.protocol());
            // The host is recorded only on success; startTls uses it when no server name is given.
            socket.async_connect(endpoint, [this, host](const boost::system::error_code& ec) {
                if (!ec) {
                    m_impl->host = host;
                }
                m_core->complete(ec);
            });
        },
        timeout.value_or(m_impl->timeout), kConnect);
}

void ActiveSocket::startTls(std::shared_ptr<TlsContext> context, const std::optional<std::string>& serverName)
{
    // Under the core's mutex, which the descriptor readers below also take, since the socket
    // changes hands here.
    Vorn::MutexLock lock(m_core->mutex);
    if (m_impl->tls) {
        throw SocketException(kStartTls, "TLS already started");
    }
    m_impl->tlsContext = std::move(context);
    tcp::socket& plain = m_impl->asioSocket(m_core->io);
    // The plain socket is moved into the stream and the emptied optional reset, so every later
    // operation, asioSocket included, reaches the descriptor through the stream's lower layer.
    m_impl->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(plain), *m_impl->tlsContext->ctx());
    m_impl->socket.reset();
    SSL* ssl = m_impl->tls->native_handle();
    // OpenSSL then retries a read internally after non-application records rather than reporting
    // that it wants to read again.
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    if (m_impl->mode == Mode::Server) {
        // A server hands out no session tickets, neither through the TLS 1.2 option nor as TLS 1.3
        // tickets, and starts in accept state; no peer checks are set up on this side.
        SSL_set_options(ssl, SSL_OP_NO_TICKET);
        SSL_set_num_tickets(ssl, 0);
        SSL_set_accept_state(ssl);
        return;
    }
    // The explicit name, else the host connectBlocking recorded.
    const std::string name = serverName.value_or(m_impl->host);
    const bool literal = isAddressLiteral(name);
    // Server names are host names; an address is not sent as one.
    if (!name.empty() && !literal) {
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    SSL_set_connect_state(ssl);
    // Peer checks only when the context asks for them; the name must match as well as the chain
    // verify.
    if (m_impl->tlsContext->options().verifyPeer) {
        // The chain alone proves nothing about whom we talk to: the certificate must name the host.
        if (!name.empty()) {
            if (!TlsUtils::expectPeerName(ssl, name)) {
                throw SocketException(kStartTls, "Invalid server name");
            }
        }
        // verifyCertificate writes into this core's VerifyState; the verify mode set by the
        // context stays, only the callback is added.
        SSL_set_ex_data(ssl, verifyStateIndex(), &m_core->verify);
        SSL_set_verify(ssl, SSL_get_verify_mode(ssl), verifyCertificate);
    }
}

void ActiveSocket::forceTlsHandshake()
{
    // Only after startTls.
    if (!m_impl->tls) {
        throw SocketException(kStartTls, "TLS not started");
    }
    // The role follows the mode at the time of the call, as startTls did.
    const auto type = m_impl->mode == Mode::Server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    executeAsyncOp(
        [&] {
            m_impl->tls->async_handshake(type, [this](const boost::system::error_code& ec) { m_core->complete(ec); });
        },
        m_impl->timeout, kStartTls);
}

bool ActiveSocket::tlsHandshakeUnfinished()
{
    Vorn::MutexLock lock(m_core->mutex);
    // True from startTls until the handshake completes; false for a plain socket.
    return m_impl->tls && SSL_is_init_finished(m_impl->tls->native_handle()) == 0;
}

int ActiveSocket::sendSome(const void* data, int length)
{
    if (!m_impl->tls) {
        // Plain bytes go straight to the descriptor; its I/O context stays for TLS, connect and accept.
        int fd = -1;
        // The descriptor is read again each time the target is asked for, and the attempt sends on
        // that same value through fd.
        const auto target = [&] { return DirectTarget{fd = m_impl->descriptor(), DirectStart::Try}; };
        ssize_t sent = 0;
        const auto attempt = [&](bool) {
            const auto call = [&] {
                // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that
                // would end the process.
                return ::send(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
            };
            const bool done = nonBlockingCall(call, sent, kSend);
            return done ? Attempted::Done : Attempted::WouldBlock;
        };
        // When the direct path returns false, the send goes on through Asio below.
        if (executeDirectOp(target, POLLOUT, attempt, m_impl->timeout, kSend)) {
            return static_cast<int>(sent);
        }
    }
    // TLS, or a plain send the direct path left: one write_some, whose count may be less than
    // length.
    size_t written = 0;
    executeAsyncOp(
        [&] {
            auto handler = [this, &written](const boost::system::error_code& ec, size_t count) {
                written = count;
                m_core->complete(ec);
            };
            const auto buffer = asio::buffer(data, static_cast<size_t>(length));
            if (m_impl->tls) {
                m_impl->tls->async_write_some(buffer, handler);
            } else {
                m_impl->asioSocket(m_core->io).async_write_some(buffer, handler);
            }
        },
        m_impl->timeout, kSend);
    return static_cast<int>(written);
}

void ActiveSocket::sendBlocking(const void* data, int length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // sendSome may take only part; 10000 bytes may leave as 6000 and then 4000, so the pointer and
    // the rest move on after each call.
    while (length > 0) {
        const int written = sendSome(bytes, length);
        bytes += written;
        length -= written;
    }
}

void ActiveSocket::applyKernelReceiveTimeout(int fd)
{
    // Set only when the wanted time-out moved away: deadlines shrink a little with every request,
    // so the kernel gets a little less than asked (the rest is waited in poll()) and the same
    // setting serves many receives.
    const int64_t wanted = m_impl->timeout.count();
    const int64_t applied = m_impl->kernelReceiveTimeout;
    // With wanted 8000 ms, an applied value from 7000 to 8000 fits; after 7500 was set, a later
    // wanted of 7900 still fits (7900 - 987 = 6913), but 7400 does not, as 7500 exceeds it. Zero
    // or less wanted fits only an applied 0.
    const bool fits = wanted <= 0 ? applied == 0 : applied > 0 && applied <= wanted && applied >= wanted - wanted / 8;
    if (fits) {
        return;
    }
    // 7400 ms gives 7400 - 462 = 6938; zero or less sets 0, which SO_RCVTIMEO takes as no
    // time-out.
    const int64_t setting = wanted <= 0 ? 0 : wanted - wanted / 16;
    timeval value{};
    // 7500 ms becomes 7 s and 500000 µs.
    value.tv_sec = static_cast<time_t>(setting / 1000);
    value.tv_usec = static_cast<suseconds_t>(setting % 1000 * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        throw systemCallFailure(kReceive, errno);
    }
    // Cached so later receives with nearby deadlines skip the system call.
    m_impl->kernelReceiveTimeout = setting;
}

int ActiveSocket::receiveBlocking(std::vector<unsigned char>& buffer)
{
    // Once the end of stream was seen, every later receive returns 0 without touching the socket.
    if (m_impl->peerClosed) {
        return 0;
    }
    if (!m_impl->tls) {
        unsigned char chunk[kReceiveChunk];
        int fd = -1;
        const auto target = [&] {
            fd = m_impl->descriptor();
            // A bare descriptor is in blocking mode: the receive itself waits, bounded by the
            // kernel's receive time-out, with no poll() before it. An Asio socket's descriptor is
            // not: after a full chunk more is likely waiting, so the call comes at once; otherwise
            // poll() first, as the next request of a client usually has not arrived yet.
            return DirectTarget{fd, m_impl->bare >= 0         ? DirectStart::Block
                                    : m_impl->lastReceiveFull ? DirectStart::Try
                                                              : DirectStart::Wait};
        };
        ssize_t count = 0;
        const auto attempt = [&](bool blocking) {
            bool done = false;
            if (blocking) {
                // The blocking recv ends at the kernel time-out with EAGAIN, which is reported as
                // would-block, not as failure; EINTR likewise.
                applyKernelReceiveTimeout(fd);
                count = ::recv(fd, chunk, sizeof chunk, 0);
                if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    throw systemCallFailure(kReceive, errno);
                }
                done = count >= 0;
            } else {
                done = nonBlockingCall([&] { return ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT); }, count, kReceive);
            }
            // Zero bytes read means the peer ended the stream.
            return !done ? Attempted::WouldBlock : count == 0 ? Attempted::Ended : Attempted::Done;
        };
        if (executeDirectOp(target, POLLIN, attempt, m_impl->timeout, kReceive)) {
            // A full 4096-byte chunk makes the next receive try at once; anything shorter makes it
            // poll first.
            m_impl->lastReceiveFull = count == static_cast<ssize_t>(sizeof chunk);
            if (count == 0) {
                m_impl->peerClosed = true;
            }
            buffer.insert(buffer.end(), chunk, chunk + count);
            return static_cast<int>(count);
        }
    }
    // Asio path: the buffer grows by one chunk, the read goes straight into that room, and it is
    // trimmed to what arrived, or back to its old size when the operation throws.
    const size_t before = buffer.size();
    size_t received = 0;
    buffer.resize(before + kReceiveChunk);
    try {
        executeAsyncOp(
            [&] {
                auto handler = [this, &received](const boost::system::error_code& ec, size_t count) {
                    boost::system::error_code result = ec;
                    // A plain end of file and a TLS stream cut without close_notify both count as
                    // a clean end: zero bytes, no error, peerClosed set.
                    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                        m_impl->peerClosed = true;
                        count = 0;
                        result = {};
                    }
                    received = count;
                    m_core->complete(result);
                };
                const auto target = asio::buffer(buffer.data() + before, kReceiveChunk);
                if (m_impl->tls) {
                    m_impl->tls->async_read_some(target, handler);
                } else {
                    m_impl->asioSocket(m_core->io).async_read_some(target, handler);
                }
            },
            m_impl->timeout, kReceive);
    } catch (...) {
        buffer.resize(before);
        throw;
    }
    buffer.resize(before + received);
    return static_cast<int>(received);
}

int ActiveSocket::sendWithoutWaiting(const void* data, int length)
{
    // A TLS record cannot be written in part without Asio, so only plain sockets take this path.
    if (m_impl->tls) {
        throw SocketException("sendWithoutWaiting() not supported for ssl socket");
    }
    ssize_t sent = 0;
    const auto call = [&] {
        return ::send(m_impl->descriptor(), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    // 0 when the send buffer is full right now; nothing is waited for.
    return nonBlockingCall(call, sent, kSend) ? static_cast<int>(sent) : 0;
}

void ActiveSocket::limitUnsentBytes(int bytes)
{
    // The kernel then reports the socket writable only while fewer than this many sent bytes are
    // still unsent.
    if (::setsockopt(m_impl->descriptor(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) {
        throw systemCallFailure("Vorn::Net::Socket::ActiveSocket::limitUnsentBytes", errno);
    }
}

void ActiveSocket::sendWithoutDelay()
{
    const int on = 1;
    // Turns off Nagle's delaying of small segments, so short replies go out at once.
    if (::setsockopt(m_impl->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        throw systemCallFailure("Vorn::Net::Socket::ActiveSocket::sendWithoutDelay", errno);
    }
}

bool ActiveSocket::peerWindowShut()
{
    const auto report = sendQueueReport(m_impl->descriptor());
    // No report counts as not shut.
    return report && report->peerShut();
}

bool ActiveSocket::bytesAvailable()
{
    return unreadBytes() > 0;
}

int ActiveSocket::unreadBytes()
{
    // FIONREAD counts encrypted bytes, not what the TLS layer would hand back.
    if (m_impl->tls) {
        throw SocketException("unreadBytes() not supported for ssl socket");
    }
    if (m_impl->peerClosed) {
        return 0;
    }
    int count = 0;
    // Bytes waiting in the kernel's receive buffer.
    if (::ioctl(m_impl->descriptor(), FIONREAD, &count) != 0) {
        asio::detail::throw_error(boost::system::error_code(errno, boost::system::system_category()), "available");
    }
    return count;
}

int ActiveSocket::peekUnread(void* buffer, int length)
{
    if (m_impl->tls) {
        throw SocketException("peekUnread() not supported for ssl socket");
    }
    if (m_impl->peerClosed) {
        return 0;
    }
    ssize_t count = 0;
    const auto call = [&] {
        // MSG_PEEK leaves the bytes for the next receive; 0 when none are waiting.
        return ::recv(m_impl->descriptor(), buffer, static_cast<size_t>(length), MSG_PEEK | MSG_DONTWAIT);
    };
    return nonBlockingCall(call, count, kReceive) ? static_cast<int>(count) : 0;
}

bool ActiveSocket::peerBytesQueued()
{
    // Under the core's mutex, as a close from the owner's thread takes the descriptor under it.
    Vorn::MutexLock lock(m_core->mutex);
    const int fd = m_impl->descriptor();
    int count = 0;
    // A closed socket or a failing ioctl counts as nothing queued.
    return fd >= 0 && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

std::optional<uint64_t> ActiveSocket::bytesAcknowledged()
{
    // Under the core's mutex, as a close from the owner's thread takes the descriptor under it.
    Vorn::MutexLock lock(m_core->mutex);
    const int fd = m_impl->descriptor();
    if (fd < 0) {
        return std::nullopt;
    }
    const auto report = sendQueueReport(fd);
    // nullopt when the socket is closed or no report can be had.
    return report ? std::optional(report->acknowledged) : std::nullopt;
}

bool ActiveSocket::tlsBytesBuffered()
{
    if (!m_impl->tls) {
        return false;
    }
    SSL* ssl = m_impl->tls->native_handle();
    // Data poll() on the descriptor cannot see: plaintext already decrypted, other buffered record
    // data, and raw bytes left in the read BIO.
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

namespace {

/// What poll() reports for `events` on `descriptor` now, without waiting; -1 when it fails.
int eventsNow(int descriptor, short events)
{
    // A zero time-out: poll() only reports, never waits; EINTR is retried.
    pollfd entry{descriptor, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 ? -1 : entry.revents;
}

} // namespace

bool ActiveSocket::idleConnectionDisturbed()
{
    // A readable byte, a half-close, a hang-up, an end already seen, a closed socket or even a
    // failing poll (-1) all count as disturbed.
    return m_impl->peerClosed || !opened() || eventsNow(m_impl->descriptor(), POLLIN | POLLRDHUP) != 0;
}

bool ActiveSocket::peerHungUp()
{
    if (m_impl->peerClosed || !opened()) {
        return true;
    }
    const int events = eventsNow(m_impl->descriptor(), POLLRDHUP);
    // A failing poll (-1) counts as not hung up.
    return events > 0 && (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool ActiveSocket::peerGone()
{
    if (!opened()) {
        return true;
    }
    // Asked for nothing: poll() reports the hang-up of both directions (a reset) and an error
    // whatever is asked, and a half-close alone (POLLRDHUP) not at all.
    const int events = eventsNow(m_impl->descriptor(), 0);
    // A failing poll (-1) counts as the peer still being there.
    return events > 0 && (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ActiveSocket::shutdown()
{
    if (m_impl->tls) {
        try {
            // Sends close_notify and waits for the peer's within the socket time-out; a peer that
            // just closes (stream_truncated) counts as done.
            executeAsyncOp(
                [&] {
                    m_impl->tls->async_shutdown([this](const boost::system::error_code& ec) {
                        m_core->complete(ec == asio::ssl::error::stream_truncated ? boost::system::error_code{} : ec);
                    });
                },
                m_impl->timeout, kShutdown);
        } catch (const std::exception&) {
            // a peer that does not answer close_notify changes nothing for us
        }
        return;
    }
    try {
        // Only the sending side is shut: the peer sees the end of stream while its replies can
        // still be read.
        if (::shutdown(m_impl->descriptor(), SHUT_WR) != 0) {
            asio::detail::throw_error(boost::system::error_code(errno, boost::system::system_category()), "shutdown");
        }
    } catch (const std::exception& e) {
        // Any error comes back as a SocketException under this operation's name.
        throw SocketException(kShutdown, e.what());
    }
}

void ActiveSocket::setTimeout(std::chrono::milliseconds timeout)
{
    // Applies to later operations; the kernel receive time-out follows on the next blocking
    // receive.
    m_impl->timeout = timeout;
}

std::chrono::milliseconds ActiveSocket::timeout() const
{
    return m_impl->timeout;
}

void ActiveSocket::forceServerMode()
{
    // Decides whether connectBlocking is allowed and which side startTls and forceTlsHandshake
    // take, so it matters only before them.
    m_impl->mode = Mode::Server;
}

void ActiveSocket::forceClientMode()
{
    m_impl->mode = Mode::Client;
}

int ActiveSocket::localPort()
{
    // Read from the descriptor on each call; a failure throws with Asio's error text.
    return endpointOf(m_impl->descriptor(), false).port();
}

IpAddress ActiveSocket::localIp()
{
    return IpAddress(endpointOf(m_impl->descriptor(), false).address());
}

int ActiveSocket::remotePort()
{
    return endpointOf(m_impl->descriptor(), true).port();
}

IpAddress ActiveSocket::remoteIp()
{
    return IpAddress(endpointOf(m_impl->descriptor(), true).address());
}

bool ActiveSocket::opened()
{
    // A negative descriptor means closed.
    return m_impl->descriptor() >= 0;
}

void ActiveSocket::cancelImpl()
{
    // A bare descriptor has no asynchronous operation to cancel.
    if (tcp::socket* socket = m_impl->lowest()) {
        // Pending Asio operations then finish with operation_aborted.
        socket->cancel();
    }
}

void ActiveSocket::closeImpl()
{
    // bare is set to -1 before closing, so neither the destructor nor a second call closes a
    // number that may belong to another file by then.
    if (m_impl->bare >= 0) {
        ::close(std::exchange(m_impl->bare, -1));
    } else if (tcp::socket* socket = m_impl->lowest()) {
        // Unlike the destructor, a failing close throws here.
        socket->close();
    }
}

} // namespace Vorn::Net::Socket
