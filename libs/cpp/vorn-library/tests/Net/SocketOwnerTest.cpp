#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <support/TestSupport.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Net/SocketOwner.h>

using Vorn::Net::IpAddress;
using Vorn::Net::SocketOwner;

namespace {

int portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

TEST(SocketOwnerTest, APeerThatClosedHasNoOwnerAndIsNobodyTrusted)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a second local user needs root to switch to";
    }
    // A listener that accepts nothing: its peers' sockets stay queued while they are looked up.
    Vorn::detail::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const int port = portOf(listener.get());
    address.sin_port = htons(static_cast<uint16_t>(port));
    const IpAddress loopback = IpAddress::fromV4(INADDR_LOOPBACK);

    // The other user's socket still open names that user; once it closed (the kernel keeps it as
    // an orphan: inode 0, and uid 0 once it is a time-wait socket) it names nobody, and is neither
    // root nor this user.
    const std::string open = Vorn::Test::runUnprivileged([&] {
        Vorn::detail::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return std::string("no connection");
        }
        const auto uid = SocketOwner::tcpSocketUid(loopback, portOf(peer.get()), loopback, port);
        return uid ? std::to_string(*uid) : std::string("unknown");
    });
    EXPECT_EQ(open, "65534");
    int closedPort = 0;
    const std::string sent = Vorn::Test::runUnprivileged([&] {
        Vorn::detail::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return std::string("no connection");
        }
        (void)::send(peer.get(), "x", 1, MSG_NOSIGNAL);
        return std::to_string(portOf(peer.get()));
    });
    ASSERT_NO_THROW(closedPort = std::stoi(sent)) << sent;
    EXPECT_EQ(SocketOwner::tcpSocketUid(loopback, closedPort, loopback, port), std::nullopt);
    EXPECT_FALSE(SocketOwner::isLocalUserOrRoot(loopback, closedPort, loopback, port));

    // This user's own open socket passes.
    Vorn::detail::UniqueFd own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(own.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(SocketOwner::isLocalUserOrRoot(loopback, portOf(own.get()), loopback, port));
}
