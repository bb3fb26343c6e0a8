#include <Vorn/Json/Object.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Strings.h>
#include <Vorn/Format.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace VornPlatform::Api {

namespace {

constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;

/// An error line that names no call: {"result":1359,...,"service":"","operation":""}.
std::string errorLine(const std::string& message)
{
    return Vorn::Platform::InternalServerErrorException(message, Vorn::Variant(), {"", "", ""}).toJson();
}

/// The parameters: the rest of the line without trailing blanks, tabs and line ends.
std::string trimParams(const std::string& text)
{
    const std::size_t end = text.find_last_not_of(" \r\n\t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace

Connection::Connection(std::shared_ptr<Plugins::Manager> manager, std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tlsContext), options),
      m_options(options),
      m_manager(std::move(manager))
{
}

Connection::~Connection() = default;

std::shared_ptr<Vorn::Log::LogString> Connection::connectionLog()
{
    return {};
}

std::string Connection::dispatch(Plugins::Manager& manager, const std::string& request)
{
    if (request.find('\0') != std::string::npos) {
        return errorLine("Invalid command syntax | error=the request contains a NUL byte");
    }
    const std::vector<std::string> parts = Vorn::explode(request, " ", 3);
    if (parts.size() != 3) {
        return errorLine("Invalid command syntax");
    }
    const std::string& reference = parts[0];
    const std::string& operation = parts[1];
    const std::string params = trimParams(parts[2]);
    const std::shared_ptr<Plugins::ServiceProxy> proxy = manager.serviceProxy(reference, false);
    if (!proxy) {
        return errorLine(Vorn::format("Service not found | reference=%s", reference.c_str()));
    }
    try {
        return proxy->callText(operation, params);
    } catch (const Vorn::Platform::ServiceException& error) {
        return error.toJson();
    } catch (const std::exception& error) {
        return Vorn::Platform::InternalServerErrorException(error.what(), Vorn::Variant(), {reference, operation, "null"})
            .toJson();
    }
}

void Connection::send(const std::string& text)
{
    m_socket->sendBlocking(text.data(), static_cast<int>(text.size()));
}

void Connection::refuseLongLine()
{
    send(errorLine("Request line is too long") + "\n");
    // What the client still sends is read and dropped for a moment: closing a socket with unread
    // bytes resets the connection, and the client could lose the error line before reading it.
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    std::size_t drained = 0;
    std::vector<unsigned char> buffer;
    try {
        m_socket->setTimeout(kDrainTime);
        while (std::chrono::steady_clock::now() < deadline && drained < kMaxDrainBytes) {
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

void Connection::onExecuteProtocol()
{
    send(greeting);
    std::vector<unsigned char> received;
    std::string pending;          // bytes received and not yet answered
    std::size_t scanned = 0;      // pending holds no LF before this offset
    bool peerClosed = false;
    for (;;) {
        const std::size_t lineEnd = pending.find('\n', scanned);
        if (lineEnd != std::string::npos || (peerClosed && !pending.empty())) {
            // Each line is its own request, however the bytes arrived; a last line without LF is
            // answered when the peer closes its side.
            const std::size_t length = lineEnd == std::string::npos ? pending.size() : lineEnd;
            if (length > maxLineBytes) {
                refuseLongLine();
                return;
            }
            std::string reply = dispatch(*m_manager, pending.substr(0, length));
            reply += '\n';
            pending.erase(0, lineEnd == std::string::npos ? pending.size() : lineEnd + 1);
            scanned = 0;
            send(reply);
            continue;
        }
        if (peerClosed) {
            return;
        }
        scanned = pending.size();
        if (pending.size() > maxLineBytes) {
            refuseLongLine();
            return;
        }
        received.clear();
        int count = 0;
        try {
            count = m_socket->receiveBlocking(received);
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            return;   // the server is stopping
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            return;   // an idle client past the socket timeout: closed, nothing failed
        }
        if (count == 0) {
            peerClosed = true;
            continue;
        }
        pending.append(reinterpret_cast<const char*>(received.data()), static_cast<std::size_t>(count));
    }
}

} // namespace VornPlatform::Api
