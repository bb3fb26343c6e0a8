#pragma once

// Private to the socket sources: the Asio state behind BaseSocket, ActiveSocket and PassiveSocket,
// and the blocking-call template. Never include it from a public header.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/Socket/TlsUtils.h>
#include <Vorn/ThreadSafety.h>

namespace Vorn::Net::Socket {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

// Recorded by the certificate callback (which must not throw through OpenSSL), turned into
// CertificateValidationException once the blocking call has returned.
struct VerifyState {
    bool failed = false;
    TlsUtils::CertificateRefusal refusal;
};

/// The calling thread's wake-up descriptor (an eventfd, made on first use, closed when the thread
/// ends): a thread waiting in a direct transfer polls it beside its socket, cancel() and close()
/// from other threads write to it. -1 when none could be made.
int threadWakeDescriptor();
/// Empties the wake-up descriptor after poll() reported it.
void drainWakeDescriptor(int fd);
/// SocketException for a failed system call, with the system's text and number.
SocketException systemCallFailure(const std::string& operation, int error);

// Aligned to a cache line, the fields every transfer touches first: a connection's thread wakes
// for each request with its cache taken by other connections' threads.
struct alignas(64) BaseSocket::Core {
    Vorn::Mutex mutex;                             // guards the flags below and the start of every operation
    bool pending = true;                           // a started operation has not completed
    bool cancelled VORN_GUARDED_BY(mutex) = false; // set by cancel(), never cleared
    bool inCall VORN_GUARDED_BY(mutex) = false;    // the owner thread is running `io` inside a blocking call
    bool direct VORN_GUARDED_BY(mutex) = false;    // the owner thread is inside a direct transfer
    // close() came during a direct transfer: the owner closes on its way out
    bool closeRequested VORN_GUARDED_BY(mutex) = false;
    // the owner's wake-up descriptor once a direct transfer waits in poll(), else -1
    int directWake VORN_GUARDED_BY(mutex) = -1;
    // the descriptor the owner may be blocked on in a receive (a direct transfer)
    int blockedIn VORN_GUARDED_BY(mutex) = -1;
    asio::io_context io{1};
    boost::system::error_code error;
    VerifyState verify;

    void complete(const boost::system::error_code& ec)
    {
        pending = false;
        error = ec;
    }
};

// The fields of a plain transfer first, in one cache line (see Core).
struct alignas(64) ActiveSocket::Impl {
    explicit Impl(Mode initialMode) : mode(initialMode) {}

    /// The Asio socket, or null while the descriptor is held bare (or none is open yet).
    tcp::socket* lowest() { return tls ? &tls->next_layer() : socket ? &*socket : nullptr; }
    /// The descriptor; -1 when closed or not opened yet. A bare descriptor is never held beside
    /// an Asio socket.
    int descriptor()
    {
        return bare >= 0 ? bare : tls ? tls->next_layer().native_handle() : socket ? socket->native_handle() : -1;
    }
    /// The Asio socket on `io`, made when an asynchronous operation first needs one; a bare
    /// descriptor moves into it. The caller holds the core's mutex.
    tcp::socket& asioSocket(asio::io_context& io);

    Mode mode;
    // An accepted connection keeps its descriptor bare: plain transfers need no I/O context, and
    // an I/O context costs three descriptors of its own (epoll, eventfd, timerfd).
    int bare = -1;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
    std::chrono::milliseconds timeout{30000};
    int64_t kernelReceiveTimeout = 0; // SO_RCVTIMEO of the bare descriptor in milliseconds, 0: none
    bool peerClosed = false;
    bool lastReceiveFull = false; // the last plain receive filled its chunk: more is probably waiting
    std::optional<tcp::socket> socket;
    std::string host;
    std::shared_ptr<TlsContext> tlsContext;
};

struct PassiveSocket::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io), loopbackV6(io) {}

    tcp::acceptor acceptor;
    tcp::acceptor loopbackV6; // open only for a loopback listener on a host with IPv6
    // Accepted while the call ended otherwise: by the loser of a call, or by both in a timed-out one.
    std::deque<std::unique_ptr<ActiveSocket>> ready;
};

template <class Op>
void BaseSocket::executeAsyncOp(Op&& op, std::chrono::milliseconds timeout, const std::string& operation)
{
    Core& core = *m_core;
    struct ExitGuard {
        Core& core;
        ~ExitGuard()
        {
            Vorn::MutexLock lock(core.mutex);
            core.inCall = false;
            core.pending = true;
            core.io.restart();
        }
    } guard{core};

    {
        Vorn::MutexLock lock(core.mutex);
        if (core.cancelled) {
            throw BlockingOperationCanceledException(operation);
        }
        core.error = {};
        core.verify.failed = false;
        try {
            op();
        } catch (const SocketException&) {
            throw;
        } catch (const std::exception& e) {
            throw SocketException(operation, e.what());
        }
        core.inCall = true;
    }

    try {
        if (timeout.count() > 0) {
            core.io.run_until(std::chrono::steady_clock::now() + timeout);
        } else {
            core.io.run();
        }
    } catch (const SocketException&) {
        throw;
    } catch (const std::exception& e) {
        throw SocketException(operation, e.what());
    }

    if (core.pending) {
        cancelPendingHandlers();
        throw BlockingOperationTimeoutException(operation);
    }
    if (core.error) {
        if (core.verify.failed) {
            const TlsUtils::CertificateRefusal& refusal = core.verify.refusal;
            throw CertificateValidationException(refusal.issuer, refusal.reason, refusal.subject);
        }
        if (core.error == asio::error::operation_aborted) {
            throw BlockingOperationCanceledException(operation);
        }
        const bool systemError = core.error.category() == boost::system::system_category();
        throw SocketException(operation, core.error.message(), systemError ? core.error.value() : 0);
    }
}

template <class Target, class Attempt>
bool BaseSocket::executeDirectOp(Target&& targetOf, short events, Attempt&& attempt, std::chrono::milliseconds timeout,
                                 const std::string& operation)
{
    Core& core = *m_core;
    DirectTarget target{-1, DirectStart::Wait};
    // The wake-up descriptor is needed only to wait in poll(): a transfer that starts with the
    // call looks it up when the call would block. A blocking receive needs none: cancel() and
    // close() shut its receiving side, which ends the receive and the poll() after it alike.
    int wake = -1;
    {
        Vorn::MutexLock lock(core.mutex);
        if (core.cancelled) {
            throw BlockingOperationCanceledException(operation);
        }
        target = targetOf();
        if (target.start == DirectStart::Wait) {
            wake = threadWakeDescriptor();
            if (wake < 0) {
                return false;
            }
        }
        core.direct = true;
        core.directWake = wake;
        if (target.start == DirectStart::Block) {
            core.blockedIn = target.fd;
        }
    }
    const int fd = target.fd;
    struct ExitGuard {
        BaseSocket& socket;
        ~ExitGuard() { socket.endDirectOp(); }
    } guard{*this};

    if (fd < 0) {
        throw systemCallFailure(operation, EBADF);
    }
    const bool bounded = timeout.count() > 0;
    // A call that blocks counts towards the time-out from its start; a call that cannot block
    // costs no clock reading unless a wait follows.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (bounded && target.start != DirectStart::Try) {
        deadline = std::chrono::steady_clock::now() + timeout;
    }
    const auto finished = [&](Attempted outcome) {
        if (outcome == Attempted::Ended) {
            // The end of the stream may be the receiving side a cancel or close shut.
            Vorn::MutexLock lock(core.mutex);
            if (core.cancelled || core.closeRequested) {
                throw BlockingOperationCanceledException(operation);
            }
        }
        return outcome != Attempted::WouldBlock;
    };
    // Most transfers find the socket ready: the call comes first, poll() only when it would block.
    if (target.start != DirectStart::Wait) {
        if (finished(attempt(target.start == DirectStart::Block))) {
            return true;
        }
        if (bounded && !deadline) {
            deadline = std::chrono::steady_clock::now() + timeout;
        }
        if (target.start == DirectStart::Try) {
            wake = threadWakeDescriptor();
            Vorn::MutexLock lock(core.mutex);
            if (wake < 0) {
                return false; // the call would have blocked: nothing was transferred
            }
            // A cancel or close during the call found no descriptor to signal.
            if (core.cancelled || core.closeRequested) {
                throw BlockingOperationCanceledException(operation);
            }
            core.directWake = wake;
        }
    }
    for (;;) {
        int wait = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                throw BlockingOperationTimeoutException(operation);
            }
            wait = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        if (::poll(watched, wake >= 0 ? 2 : 1, wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemCallFailure(operation, errno);
        }
        if (wake >= 0 && watched[1].revents != 0) {
            // A wake-up meant for an earlier call of this thread is drained and waited past.
            drainWakeDescriptor(wake);
            Vorn::MutexLock lock(core.mutex);
            if (core.cancelled || core.closeRequested) {
                throw BlockingOperationCanceledException(operation);
            }
        }
        if (watched[0].revents != 0 && finished(attempt(false))) {
            return true;
        }
    }
}

} // namespace Vorn::Net::Socket
