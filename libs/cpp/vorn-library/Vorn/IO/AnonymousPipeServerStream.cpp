/*
 * Owns both ends of one close-on-exec pipe. read and write go straight to the descriptors, and
 * peek reads ahead into m_peeked, which read drains first. peekSize adds the kernel's queued bytes
 * to that buffer. Each end may be closed on its own; closeOnce sets it to -1, so the destructor
 * never closes it twice. End of file on read and EPIPE on write are both reported as an exception
 * carrying kBrokenPipe.
 */
#include <Vorn/IO/AnonymousPipeServerStream.h>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace Vorn::IO {

namespace {

constexpr uint32_t kBrokenPipe = 109;

void closeOnce(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int queuedBytes(int fd)
{
    int count = 0;
    // FIONREAD reports how many bytes sit unread in the pipe.
    if (::ioctl(fd, FIONREAD, &count) != 0) {
        throw Win32Exception::lastError();
    }
    return count;
}

} // namespace

AnonymousPipeServerStream::AnonymousPipeServerStream(bool inheritable) : m_inheritable(inheritable)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Win32Exception::lastError();
    }
    m_read = fds[0];
    m_write = fds[1];
}

AnonymousPipeServerStream::~AnonymousPipeServerStream()
{
    closeOnce(m_read);
    closeOnce(m_write);
}

void AnonymousPipeServerStream::closeReadHandle()
{
    closeOnce(m_read);
}

void AnonymousPipeServerStream::closeWriteHandle()
{
    closeOnce(m_write);
}

uint64_t AnonymousPipeServerStream::read(void* buffer, uint64_t size)
{
    // Buffered bytes are returned alone, even when fewer than asked: with 3 peeked and size 10,
    // this returns 3 without touching the pipe.
    if (!m_peeked.empty()) {
        const uint64_t count = std::min<uint64_t>(size, m_peeked.size());
        m_peeked.copy(static_cast<char*>(buffer), count);
        m_peeked.erase(0, count);
        return count;
    }
    for (;;) {
        // Blocks until data arrives and retries after EINTR; a return of 0 means every write end
        // is closed.
        const ssize_t n = ::read(m_read, buffer, size);
        if (n > 0) {
            return static_cast<uint64_t>(n);
        }
        if (n == 0) {
            throw Win32Exception(kBrokenPipe, {});
        }
        if (errno != EINTR) {
            throw Win32Exception::lastError();
        }
    }
}

uint64_t AnonymousPipeServerStream::peek(void* buffer, uint64_t size)
{
    // Reads only when the buffer holds less than requested, with a zero poll timeout so it never
    // blocks. Bytes stay in m_peeked, so repeated peeks see the same data and may return 0.
    if (m_peeked.size() < size) {
        pollfd ready{m_read, POLLIN, 0};
        if (::poll(&ready, 1, 0) < 0) {
            throw Win32Exception::lastError();
        }
        if ((ready.revents & POLLNVAL) != 0) {
            throw Win32Exception::fromErrno(EBADF);
        }
        if ((ready.revents & POLLIN) != 0) {
            // Data is waiting, so this read returns at once with what is there.
            std::string more(size - m_peeked.size(), '\0');
            const ssize_t n = ::read(m_read, more.data(), more.size());
            if (n > 0) {
                m_peeked.append(more.data(), static_cast<size_t>(n));
            }
        }
    }
    const uint64_t count = std::min<uint64_t>(size, m_peeked.size());
    m_peeked.copy(static_cast<char*>(buffer), count);
    return count;
}

uint64_t AnonymousPipeServerStream::peekSize()
{
    return static_cast<uint64_t>(queuedBytes(m_read)) + m_peeked.size();
}

uint64_t AnonymousPipeServerStream::write(const void* data, uint64_t size)
{
    // A pipe has no MSG_NOSIGNAL: SIGPIPE is blocked on this thread for the write, and one it
    // raised is taken back before the mask is restored.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE already pending belongs to someone else; taking one with sigtimedwait then could
    // consume that signal instead of ours.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t n;
    do {
        n = ::write(m_write, data, size);
    } while (n < 0 && errno == EINTR);
    // Saved before sigtimedwait and pthread_sigmask can overwrite errno.
    const int err = errno;
    if (n < 0 && err == EPIPE && !alreadyPending) {
        // A zero timeout takes a raised SIGPIPE without waiting when none is there.
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (n < 0) {
        throw err == EPIPE ? Win32Exception(kBrokenPipe, {}) : Win32Exception::fromErrno(err);
    }
    return static_cast<uint64_t>(n);
}

void AnonymousPipeServerStream::flush()
{
    // Polls every 10 ms and returns only once the reader has drained the pipe.
    while (queuedBytes(m_write) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace Vorn::IO
