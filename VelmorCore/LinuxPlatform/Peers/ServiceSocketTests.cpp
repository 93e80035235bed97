#include "LinuxPlatform/Peers/ServiceSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "LinuxPlatform/Peers/ControlFrame.h"
#include "Process/FileDescriptor.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSockets.h"

namespace velmor {
namespace {

// A client that connects the moment the socket listens, before the service has done anything
// more with it, still has every byte it writes named by its writer.
TEST(ServiceSocket, AConnectionMadeAsSoonAsItListensNamesItsWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder must be root's";
    testing::TempDir dir;
    auto folder = dir.file("run");
    auto path = folder + "/control";
    FileDescriptor listening(bindServiceSocket(folder, path));
    FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = testing::unixAddress(path);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    FileDescriptor server(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
    std::uint8_t byte = 0;
    auto got = controlframe::receive(server.get(), &byte, 1);
    ASSERT_EQ(got.outcome, controlframe::Received::Outcome::data);
    EXPECT_EQ(got.pid, ::getpid());
    EXPECT_EQ(got.uid, ::geteuid());
}

}  // namespace
}  // namespace velmor
