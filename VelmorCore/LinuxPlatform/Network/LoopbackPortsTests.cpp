/*
 * Checks the port helpers against real sockets: a port just handed out refuses a connection, then
 * accepts one when the test itself listens there.
 */
#include "LinuxPlatform/Network/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(LoopbackPorts, FreePortIsRefusedUntilSomeoneListensThere) {
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // The helper's own socket was bound but never listened, so nothing answers here.
    EXPECT_EQ(connectLoopback(*port), LoopbackConnect::refused);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // The kernel completes the handshake from the listen backlog, so this single thread needs no
    // accept() call for the connect to succeed.
    EXPECT_EQ(connectLoopback(*port), LoopbackConnect::accepted);
    ::close(fd);
}

TEST(LoopbackPorts, FreePortsDiffer) {
    auto first = freeLoopbackPort();
    auto second = freeLoopbackPort();
    ASSERT_TRUE(first && second);
    // The system hands out ports in turn; two at once are never the same one.
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace velmor
