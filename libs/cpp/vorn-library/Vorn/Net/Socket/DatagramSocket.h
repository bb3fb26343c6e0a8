#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Net::Socket {

/// A small non-blocking IPv4 UDP socket. Addresses are host-order IPv4 numbers, ports host-order.
/// Not thread-safe: one owner thread.
class VORN_API DatagramSocket {
public:
    struct Events {
        bool readable = false;
        bool writable = false;
    };

    DatagramSocket() = default;
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    /// Binds to `address` (dotted IPv4, empty: any) and `port`; throws when already bound.
    void bind(int port, const std::string& address);
    void enableBroadcast(bool on);
    /// Both directions when both flags are set, receiving when only the first is, else sending.
    void shutdown(bool first, bool second);
    /// Appends one waiting datagram and returns its size; 0 when nothing waits.
    int receiveFrom(std::vector<unsigned char>& buffer, unsigned long& ip, int& port);
    /// Sends one datagram; 0 when the socket would block.
    int sendTo(const void* data, int length, unsigned long ip, int port);
    /// Sends one datagram, waiting up to 20 s for the socket to become writable.
    void sendToBlocking(const void* data, int length, unsigned long ip, int port);
    void events(Events& events);
    Events events();
    bool opened() const { return m_fd >= 0; }
    void close();

private:
    int m_fd = -1;
    int m_maxMessageSize = 0;
};

} // namespace Vorn::Net::Socket
