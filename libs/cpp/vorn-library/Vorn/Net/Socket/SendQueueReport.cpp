#include <Vorn/Net/Socket/SendQueueReport.h>

#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Vorn::Net::Socket {

namespace {

/// Where the connection report (TCP_INFO) holds the bytes kept unsent and the window the peer last
/// offered, and the bytes it acknowledged: the C library's copy of the layout stops short of them.
constexpr size_t kAcknowledgedAt = 120;
constexpr size_t kUnsentAt = 144;
constexpr size_t kWindowAt = 228;
constexpr size_t kReportSize = 232;

} // namespace

std::optional<SendQueueReport> sendQueueReport(int descriptor)
{
    alignas(8) unsigned char report[kReportSize] = {};
    socklen_t size = sizeof report;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, report, &size) != 0 || size < kWindowAt + sizeof(uint32_t)) {
        return std::nullopt;
    }
    SendQueueReport result;
    std::memcpy(&result.unsent, report + kUnsentAt, sizeof result.unsent);
    std::memcpy(&result.peerWindow, report + kWindowAt, sizeof result.peerWindow);
    std::memcpy(&result.acknowledged, report + kAcknowledgedAt, sizeof result.acknowledged);
    return result;
}

} // namespace Vorn::Net::Socket
