/*
 * Drives a DatagramSocket through a second bind, a non-blocking receive on an empty queue, a send
 * over loopback and a send on a socket never opened, checking the exception type and message each
 * failure raises.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Net/Socket/DatagramSocket.h>
#include <Vorn/Net/Socket/SocketException.h>

using namespace Vorn::Net::Socket;

TEST(DatagramSocketTest, ExchangesDatagramsWithoutBlocking)
{
    const unsigned long loopback = 0x7F000001;
    const int receiverPort = Vorn::Test::freeUdpPort();
    DatagramSocket receiver;
    receiver.bind(receiverPort, "127.0.0.1");
    try {
        receiver.bind(receiverPort, "");
        ADD_FAILURE() << "a bound socket must refuse a second bind";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "bind: The socket is already used");
    }

    std::vector<unsigned char> buffer{'k'};
    unsigned long ip = 0;
    int port = 0;
    EXPECT_EQ(receiver.receiveFrom(buffer, ip, port), 0); // nothing waits: the buffer is untouched
    EXPECT_EQ(buffer.size(), 1u);

    DatagramSocket sender;
    // Port 0 lets the system choose the port; it shows up later in the receiver's port value.
    sender.bind(0, "");
    EXPECT_TRUE(sender.events().writable);
    EXPECT_FALSE(sender.events().readable);
    sender.sendToBlocking("hello", 5, loopback, receiverPort);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return receiver.events().readable; }));
    // The received bytes are appended after the buffer's existing 'k', and only the new count, 5,
    // is returned.
    EXPECT_EQ(receiver.receiveFrom(buffer, ip, port), 5);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "khello");
    EXPECT_EQ(ip, loopback);
    EXPECT_GT(port, 0);
    EXPECT_EQ(sender.sendTo("back", 4, ip, receiverPort), 4);

    DatagramSocket closed;
    EXPECT_FALSE(closed.opened());
    try {
        closed.sendTo("x", 1, loopback, receiverPort);
        ADD_FAILURE();
    } catch (const WinsockException& e) {
        // The error code appears both in error() and in the message text.
        EXPECT_EQ(e.error(), 10038);
        EXPECT_STREQ(e.what(), "Windows Sockets error | error=10038");
    }
    receiver.close();
    EXPECT_FALSE(receiver.opened());
}
