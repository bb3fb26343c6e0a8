// Which of the host's workers is at the other end of a loopback connection: real child processes
// connect to a real listener, and the kernel and /proc say who holds each client's socket.
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <VornPlatform/Api/PeerProcess.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using VornPlatform::Api::loopbackWorkerPeer;

/// Connects to the port from a new socket; only what is safe after a fork in a threaded program.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(3);
    }
    return fd;
}

/// Blocks until the test closes its end of `hold`.
void waitForEnd(int hold)
{
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
}

/// A child process of the test, ended with it.
class Child {
public:
    /// With `connecting`, it connects to the port itself; with `throughChild`, a child of its own
    /// connects instead (and it holds no socket); without either, it connects nowhere.
    Child(int port, bool connecting, bool throughChild = false)
    {
        int pipes[2];
        if (::pipe(pipes) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(pipes[1]);
            if (throughChild) {
                if (::fork() == 0) {
                    connectTo(port);
                    waitForEnd(pipes[0]);
                    ::_exit(0);
                }
            } else if (connecting) {
                connectTo(port);
            }
            waitForEnd(pipes[0]);
            ::_exit(0);
        }
        ::close(pipes[0]);
        m_hold = pipes[1];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        ::close(m_hold);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
};

/// The read calls this thread has made so far, as the kernel counts them.
long readCalls()
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}

class PeerProcessTest : public ::testing::Test {
protected:
    void SetUp() override { m_listener.listenLoopback(std::nullopt); }

    std::unique_ptr<Vorn::Net::Socket::ActiveSocket> accept()
    {
        return m_listener.acceptBlocking(std::chrono::seconds(30));
    }

    Vorn::Net::Socket::PassiveSocket m_listener;
};

TEST_F(PeerProcessTest, TheWorkerHoldingThePeersSocketIsFoundAndNoOtherProcessIsTakenForOne)
{
    Child idle(m_listener.port(), false);
    Child worker(m_listener.port(), true);
    const auto fromWorker = accept();
    ASSERT_NE(fromWorker, nullptr);
    EXPECT_EQ(loopbackWorkerPeer(*fromWorker, {idle.pid(), worker.pid()}), worker.pid());

    // A child of the host that is not listed as a worker, whatever it is: a client as any other.
    EXPECT_EQ(loopbackWorkerPeer(*fromWorker, {idle.pid()}), std::nullopt);

    // The socket of a worker's own child is that child's, not the worker's.
    Child parentOfClient(m_listener.port(), false, true);
    const auto fromGrandchild = accept();
    ASSERT_NE(fromGrandchild, nullptr);
    EXPECT_EQ(loopbackWorkerPeer(*fromGrandchild, {parentOfClient.pid(), worker.pid()}), std::nullopt);
}

TEST_F(PeerProcessTest, AListedNumberWhoseProcessIsNoChildOfTheHostIsNotAWorker)
{
    // A worker that ended and whose number another process took: that process holds the socket,
    // and is no child of this one. The test's parent stands for it (it holds no socket of ours, so
    // the test's own connection stands in: this process, which is no child of itself).
    Vorn::Net::Socket::ActiveSocket client;
    client.connectBlocking("127.0.0.1", m_listener.port());
    const auto accepted = accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(loopbackWorkerPeer(*accepted, {::getpid()}), std::nullopt);
}

TEST_F(PeerProcessTest, WithNoWorkersNothingIsRead)
{
    Child client(m_listener.port(), true);
    const auto accepted = accept();
    ASSERT_NE(accepted, nullptr);
    // The count's own reading costs the same each time: measured once beside.
    const long first = readCalls();
    const long second = readCalls();
    EXPECT_EQ(loopbackWorkerPeer(*accepted, {}), std::nullopt);
    const long third = readCalls();
    EXPECT_EQ(third - second, second - first) << "reads beyond the count's own";
}

} // namespace
