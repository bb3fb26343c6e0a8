/*
 * Exercises the socket input and output streams over a real loopback TCP connection. Pair sets up
 * a listener, a client connected to it and the accepted server socket. Each test wraps one end in
 * a stream and drives the other end directly. The client's shutdown marks the end of the data. The
 * tests cover line splitting, peek waiting, small reads of a large transfer, CRLF output,
 * deadlines and line length limits.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/SocketInputStream.h>
#include <Vorn/Net/Socket/SocketOutputStream.h>

using namespace std::chrono_literals;
using namespace Vorn::Net::Socket;

namespace {

// The member order is needed: the listener is built first, then the client connects to the port
// the listener reports, and only then is the connection accepted.
struct Pair {
    PassiveSocket listener;
    ActiveSocket client;
    std::unique_ptr<ActiveSocket> server;

    Pair()
    {
        listener.listen(std::nullopt);
        client.connectBlocking("127.0.0.1", listener.port(), 5000ms);
        client.setTimeout(5000ms);
        server = listener.acceptBlocking(5000ms);
        server->setTimeout(5000ms);
    }
    // sendBlocking takes an int length, so the size is cast down.
    void send(const std::string& text) { client.sendBlocking(text.data(), static_cast<int>(text.size())); }
};

} // namespace

TEST(SocketStreamTest, ReadsLinesEndingInLfOrCrLf)
{
    Pair pair;
    SocketInputStream in(pair.server.get());
    // Split as "abc\r\n", "abc\n", "\r\n" and "\n", this gives the four expected lines. The final
    // "last" has no line end.
    pair.send("abc\r\nabc\n\r\n\nlast");
    for (const char* expected : {"abc", "abc", "", ""}) {
        EXPECT_EQ(in.readLine(), expected);
    }
    pair.client.shutdown();
    // After the shutdown, readLine gives back an empty string for the unterminated tail but keeps
    // "last" for the following read.
    EXPECT_EQ(in.readLine(), ""); // unterminated: stays buffered
    char buffer[8] = {};
    EXPECT_EQ(in.read(buffer, 8), 4u);
    EXPECT_EQ(std::string(buffer, 4), "last");
    // The position counts only the 4 bytes from read, not the bytes that readLine consumed.
    EXPECT_EQ(in.getPosition(), 4); // readLine does not count
    EXPECT_EQ(in.read(buffer, 8), 0u);
}

TEST(SocketStreamTest, PeekWaitsForAllBytesOrTheClose)
{
    Pair pair;
    SocketInputStream in(pair.server.get());
    pair.send("ab");
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        pair.send("cd");
        pair.client.shutdown();
    });
    char buffer[10] = {};
    // Peek blocks until 10 bytes arrive or the peer closes, so it returns the 4 bytes it got
    // before the shutdown.
    EXPECT_EQ(in.peek(buffer, 10), 4u);
    later.join();
    EXPECT_EQ(in.peek(buffer, 10), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(in.getPosition(), 0);
    EXPECT_EQ(in.capabilities(), 9);
}

TEST(SocketStreamTest, ManySmallReadsOfALargeTransfer)
{
    Pair pair;
    SocketInputStream in(pair.server.get());
    // The repeating alphabet makes a lost or reordered byte show up in the comparison. The writer
    // runs on its own thread because a blocking send this large needs this side draining it.
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::thread writer([&] {
        SocketOutputStream out(&pair.client);
        out.write(data.data(), data.size());
        EXPECT_EQ(out.getPosition(), static_cast<int64_t>(data.size()));
        pair.client.shutdown();
    });
    std::string received;
    char c;
    while (in.read(&c, 1) == 1) {
        received += c;
    }
    writer.join();
    EXPECT_EQ(received, data);
}

TEST(SocketStreamTest, WriteLineSendsCrLfWithoutCountingIt)
{
    Pair pair;
    SocketOutputStream out(pair.server.get());
    out.writeLine("x");
    // The three bytes "x\r\n" go out, but the line end is not counted in the position.
    EXPECT_EQ(out.getPosition(), 0);
    EXPECT_EQ(out.capabilities(), 2);
    std::vector<unsigned char> received;
    // A receive may deliver only part of the bytes, so the loop repeats until 3 bytes have come or
    // the peer closes.
    while (received.size() < 3 && pair.client.receiveBlocking(received) > 0) {
    }
    EXPECT_EQ(std::string(received.begin(), received.end()), "x\r\n");
}

TEST(SocketStreamTest, DeadlineBoundsATricklingPeer)
{
    Pair pair;
    SocketInputStream in(pair.server.get());
    // One byte arrives every 20 ms, well inside the 5000 ms socket time-out, and no newline ever
    // comes. Only the 300 ms deadline can end readLine.
    in.setDeadline(std::chrono::steady_clock::now() + 300ms);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            pair.send("a");
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_THROW(in.readLine(), BlockingOperationTimeoutException);
    stop = true;
    trickle.join();
    EXPECT_EQ(pair.server->timeout(), 5000ms); // the socket's own time-out is back
}

TEST(SocketStreamTest, LinesLongerThanTheLimitAreRefused)
{
    // A peer must not make a line reader buffer without end.
    Pair pair;
    SocketInputStream in(pair.server.get());
    // The data is 10 bytes over the default limit and has no newline, so the reader must refuse it
    // rather than keep buffering.
    pair.send(std::string(SocketInputStream::kDefaultMaxLineLength + 10, 'a'));
    EXPECT_EQ(Vorn::Test::messageOf([&] { in.readLine(); }), "Line is too long | limit=65536");

    Pair short_;
    SocketInputStream limited(short_.server.get());
    limited.setMaxLineLength(8);
    // "12345678" is exactly the limit of 8 and is accepted. The leftover "123456789" joins
    // "0123456789" into a 19-byte line that exceeds the limit.
    short_.send("12345678\n123456789");
    EXPECT_EQ(limited.readLine(), "12345678");
    short_.send("0123456789\n");
    EXPECT_EQ(Vorn::Test::messageOf([&] { limited.readLine(); }), "Line is too long | limit=8");
}
