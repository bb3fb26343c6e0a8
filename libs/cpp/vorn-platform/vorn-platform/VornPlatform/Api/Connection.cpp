#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace VornPlatform::Api {

namespace {

constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
/// A line at least this long leaves freed memory behind that malloc keeps unless asked to return it.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
/// Replies above this size go out with their LF in a second send instead of growing a copy.
constexpr std::size_t kSeparateLineEndBytes = 64 * 1024;

/// An error line that names no call: {"result":1359,...,"service":"","operation":""}.
std::string errorLine(const std::string& message)
{
    return Vorn::Platform::InternalServerErrorException(message, Vorn::Variant(), {"", "", ""}).toJson();
}

} // namespace

Connection::Connection(std::shared_ptr<Plugins::Manager> manager,
                       std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options,
                       std::shared_ptr<LineBudget> budget, std::shared_ptr<Vorn::TimeSource> time)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tlsContext), options), m_options(options),
      m_manager(std::move(manager)), m_budget(std::move(budget)), m_time(std::move(time))
{
}

Connection::~Connection()
{
    const bool large = m_charged >= kTrimAfterBytes;
    releaseCharge();
    if (large) {
        ::malloc_trim(0);
    }
}

std::shared_ptr<Vorn::Log::LogString> Connection::connectionLog()
{
    return {};
}

std::string Connection::dispatch(Plugins::Manager& manager, std::string&& request)
{
    if (request.find('\0') != std::string::npos) {
        return errorLine("Invalid command syntax | error=the request contains a NUL byte");
    }
    // "reference operation params": the params are the rest of the line, line end included.
    const std::size_t firstSpace = request.find(' ');
    const std::size_t secondSpace = firstSpace == std::string::npos ? firstSpace : request.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos) {
        return errorLine("Invalid command syntax");
    }
    const std::string reference = request.substr(0, firstSpace);
    const std::string operation = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The request's own buffer becomes the params: trailing blanks, tabs and line ends go.
    std::string& params = request;
    const std::size_t end = params.find_last_not_of(" \r\n\t");
    params.resize(end == std::string::npos || end <= secondSpace ? secondSpace + 1 : end + 1);
    params.erase(0, secondSpace + 1);
    // A line is one request with one value, as a body of the debug API is: what would follow it
    // is not silently dropped by the service's parser.
    if (Vorn::Json::hasTextAfterValue(params)) {
        return errorLine("Invalid command syntax | error=text after the JSON value");
    }
    const std::shared_ptr<Plugins::ServiceProxy> proxy = manager.serviceProxy(reference, false);
    if (!proxy) {
        return errorLine(Vorn::format("Service not found | reference=%s", reference.c_str()));
    }
    try {
        return proxy->callText(operation, params);
    } catch (const Vorn::Platform::ServiceException& error) {
        return error.toJson();
    } catch (const std::exception& error) {
        return Vorn::Platform::InternalServerErrorException(error.what(), Vorn::Variant(),
                                                            {reference, operation, "null"})
            .toJson();
    }
}

void Connection::send(const std::string& text)
{
    const char* data = text.data();
    int left = static_cast<int>(text.size());
    while (left > 0) {
        const int written = sendPatiently([&] { return m_socket->sendSome(data, left); });
        data += written;
        left -= written;
    }
}

int Connection::requestsIn(std::string_view sent) const
{
    return static_cast<int>(std::count(sent.begin(), sent.end(), '\n'));
}

bool Connection::chargeFor(const std::string& pending)
{
    // What the buffer holds, not what it contains: that is the memory it takes.
    const std::size_t needed = pending.capacity();
    if (needed <= m_charged) {
        return true;
    }
    if (!m_budget->tryCharge(needed - m_charged)) {
        return false;
    }
    m_charged = needed;
    return true;
}

void Connection::releaseCharge()
{
    if (m_charged == 0) {
        return;
    }
    m_budget->release(m_charged);
    m_charged = 0;
}

void Connection::refuseLine(const std::string& message)
{
    send(errorLine(message) + "\n");
    // What the client still sends is read and dropped for a moment: closing a socket with unread
    // bytes resets the connection, and the client could lose the error line before reading it.
    const auto deadline = m_time->steadyTime() + kDrainTime;
    std::size_t drained = 0;
    std::vector<unsigned char> buffer;
    try {
        m_socket->setTimeout(kDrainTime);
        while (m_time->steadyTime() < deadline && drained < kMaxDrainBytes) {
            buffer.clear();
            const int count = m_socket->receiveBlocking(buffer);
            if (count == 0) {
                return;
            }
            drained += static_cast<std::size_t>(count);
        }
    } catch (const std::exception&) {
        // cancelled, timed out or reset: the connection ends either way
    }
}

void Connection::onStoppedBeforeStart()
{
    if (!greetedOnAccept()) {
        send(versionGreeting);
    }
    refuseLine("The server is stopping: the request was not run");
}

void Connection::onExecuteProtocol()
{
    if (!greetedOnAccept()) {
        send(versionGreeting);
        noteProgress();
    }
    std::vector<unsigned char> received;
    std::string pending;     // bytes received and not yet answered
    std::size_t scanned = 0; // pending holds no LF before this offset
    bool peerClosed = false;
    // The line is dropped and its budget given back before the error goes out and the rest drains.
    const auto refuse = [&](const std::string& message) {
        pending = std::string();
        releaseCharge();
        refuseLine(message);
    };
    for (;;) {
        const std::size_t lineEnd = pending.find('\n', scanned);
        if (lineEnd != std::string::npos || (peerClosed && !pending.empty())) {
            // Each line is its own request, however the bytes arrived; a last line without LF is
            // answered when the peer closes its side.
            const std::size_t length = lineEnd == std::string::npos ? pending.size() : lineEnd;
            if (length > maxLineBytes) {
                refuse("Request line is too long");
                return;
            }
            // The line leaves the buffer without a copy; only bytes behind it (a next request
            // sent early) are copied.
            std::string rest = lineEnd == std::string::npos ? std::string() : pending.substr(lineEnd + 1);
            std::string line;
            line.swap(pending); // swapped, not moved into: the buffer must leave `pending`
            pending.swap(rest);
            line.resize(length);
            // The call costs more than the line: the service parses it and builds a reply.
            if (!m_budget->tryCharge(length * callCostFactor)) {
                refuse("Request lines in flight exceed the memory budget of the server");
                return;
            }
            m_charged += length * callCostFactor;
            // A call under way when the server stops still gets its reply: its caller learns
            // whether it took effect.
            setServing(true);
            std::string reply = dispatch(*m_manager, std::move(line));
            std::string().swap(line);
            // The call is done: a stop that came meanwhile left the socket to this reply, and a
            // client that does not take it now waits on itself, so room may be made of it.
            setServing(false);
            if (stopRequested()) {
                // The stop came during the call and left the socket to its reply: a client that
                // does not take it must not hold the stop.
                m_socket->setTimeout(std::chrono::seconds(2));
            }
            noteProgress(); // a reply that waits long to go out waits on its client, not on the call
            // The line is gone with the call: its budget is free before the client sees the reply.
            const bool large = m_charged >= kTrimAfterBytes || reply.size() >= kTrimAfterBytes;
            releaseCharge();
            scanned = 0;
            if (reply.size() > kSeparateLineEndBytes) {
                send(reply);
                send("\n");
            } else {
                reply += '\n';
                send(reply);
            }
            reply = std::string();
            noteProgress();
            if (stopRequested()) {
                return; // the server stops: the call has had its reply
            }
            if (large) {
                // The pages of a large line and its reply stay with the process otherwise, long
                // after the spike.
                ::malloc_trim(0);
            }
            if (!chargeFor(pending)) {
                refuse("Request lines in flight exceed the memory budget of the server");
                return;
            }
            continue;
        }
        if (peerClosed) {
            return;
        }
        scanned = pending.size();
        if (pending.size() > maxLineBytes) {
            refuse("Request line is too long");
            return;
        }
        received.clear();
        int count = 0;
        // Waiting for a next request or the rest of one, the connection may be closed to make room
        // for waiting ones; then what arrived meanwhile is not run (the client sees the close, never
        // a write done without its reply).
        try {
            count = whileAwaitingClient(false, [&] { return m_socket->receiveBlocking(received); });
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            return; // the server is stopping, or made room for a waiting client
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            return; // an idle client past the socket timeout: closed, nothing failed
        }
        if (count == 0) {
            peerClosed = true;
            continue;
        }
        pending.append(reinterpret_cast<const char*>(received.data()), static_cast<std::size_t>(count));
        if (!chargeFor(pending)) {
            refuse("Request lines in flight exceed the memory budget of the server");
            return;
        }
    }
}

} // namespace VornPlatform::Api
