/*
 * Exercises the framing functions over real Unix sockets, mostly a connected pair inside one
 * process. The header tests pin the byte layout; their helper then builds input for the later
 * ones, such as frames that announce more than is sent. Small limits and short deadlines bring out
 * the different read outcomes. The sender tests need a listening socket and a forked child,
 * because the kernel has to record who wrote which bytes. The last tests connect by path inside a
 * temporary folder.
 */
#include "LinuxPlatform/Peers/ControlFrame.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Records/Request.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSockets.h"

namespace velmor {
namespace {

static_assert(controlframe::maxRequest == Request::maxMessage,
              "the service reads exactly the largest request the decoder accepts");

using controlframe::Outcome;

// Two connected ends of a Unix stream socket.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        // When this throws, the destructor does not run, but both ends are still -1 and nothing is
        // left open.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::system_error(errno, std::generic_category());
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        closeA();
        closeB();
    }
    // Setting -1 lets a test close an end early: the destructor calls this again, and by then the
    // old number may belong to another descriptor.
    void closeA() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void closeB() {
        if (b >= 0) ::close(b);
        b = -1;
    }
    // One send with no reader running yet, so the bytes must fit the socket buffer. A failed
    // ASSERT_EQ leaves only this helper; the calling test goes on.
    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(a, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
};

// The length is passed explicitly because a header usually contains zero bytes, which would end a
// C string.
std::string headerBytes(std::uint64_t call, std::uint32_t length) {
    auto header = controlframe::encodeHeader(call, length);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

struct HeaderCase {
    std::uint64_t call;
    std::uint32_t length;
    std::string bytes;
};

class ControlFrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ControlFrameHeader, IsBigEndianLengthThenCallId) {
    const auto& c = GetParam();
    EXPECT_EQ(headerBytes(c.call, c.length), c.bytes);
    controlframe::Header header;
    // Copies 12 bytes whatever the case holds, so each case must supply a full header.
    std::memcpy(header.data(), c.bytes.data(), header.size());
    auto prefix = controlframe::decodeHeader(header);
    EXPECT_EQ(prefix.length, c.length);
    EXPECT_EQ(prefix.call, c.call);
}

// Literals with zero bytes need the explicit 12, or the string would end at the first one. In the
// third case all twelve bytes differ, so any swap of bytes or fields shows.
INSTANTIATE_TEST_SUITE_P(
    Values, ControlFrameHeader,
    ::testing::Values(HeaderCase{0, 0, std::string(12, '\0')},
                      HeaderCase{1, 2, std::string("\0\0\0\2\0\0\0\0\0\0\0\1", 12)},
                      HeaderCase{0x0102030405060708ull, 0x0A0B0C0Du,
                                 "\x0A\x0B\x0C\x0D\x01\x02\x03\x04\x05\x06\x07\x08"},
                      HeaderCase{~0ull, 0xFFFFFFFFu, std::string(12, '\xFF')}));

TEST(ControlFrame, EncodesHeaderAndPayload) {
    EXPECT_EQ(controlframe::encode({7, "{}"}), headerBytes(7, 2) + "{}");
    EXPECT_EQ(controlframe::encode({9, ""}), headerBytes(9, 0));
}

TEST(ControlFrame, FramesWrittenBackToBackReadApart) {
    Pair pair;
    std::string big(300'000, 'x');  // more than one socket buffer: the writer must wait for the reader
    std::thread writer([&] {
        EXPECT_TRUE(controlframe::write(pair.a, {1, "first"}));
        EXPECT_TRUE(controlframe::write(pair.a, {2, ""}));
        EXPECT_TRUE(controlframe::write(pair.a, {3, big}));
    });
    // The reads run while the writer is still at work; joining it first would hang, since its
    // third write cannot finish until somebody reads.
    auto one = controlframe::read(pair.b, controlframe::maxRequest);
    auto two = controlframe::read(pair.b, controlframe::maxRequest);
    auto three = controlframe::read(pair.b, controlframe::maxRequest);
    writer.join();
    EXPECT_EQ(one.outcome, Outcome::frame);
    EXPECT_EQ(one.frame, (ControlFrame{1, "first"}));
    EXPECT_EQ(two.outcome, Outcome::frame);
    EXPECT_EQ(two.frame, (ControlFrame{2, ""}));
    EXPECT_EQ(three.outcome, Outcome::frame);
    EXPECT_EQ(three.frame.call, 3u);
    EXPECT_EQ(three.frame.payload, big);
    pair.closeA();
    // All three frames have been consumed, so the end of the stream falls between frames and reads
    // as closed, not truncated.
    EXPECT_EQ(controlframe::read(pair.b, controlframe::maxRequest).outcome, Outcome::closed);
}

// The call id is compared for tooLong alone; the 0 in the other rows is a filler.
struct BrokenCase {
    const char* name;
    std::string bytes;
    std::size_t limit;
    Outcome outcome;
    std::uint64_t call;
};

class ControlFrameBroken : public ::testing::TestWithParam<BrokenCase> {};

// The writer sends the bytes and closes its end.
TEST_P(ControlFrameBroken, EndsWithoutAFrame) {
    const auto& c = GetParam();
    Pair pair;
    pair.send(c.bytes);
    pair.closeA();
    auto result = controlframe::read(pair.b, c.limit);
    EXPECT_EQ(result.outcome, c.outcome);
    // Holds for ShortPayload too, where two payload bytes did arrive: a partial payload is not
    // handed out.
    EXPECT_TRUE(result.frame.payload.empty());
    if (c.outcome == Outcome::tooLong) {
        EXPECT_EQ(result.frame.call, c.call);
    }
}

// The outcome depends on where the bytes stop: none is closed, 6 of 12 header bytes or 2 of 4
// payload bytes is truncated. A length of 17 against a limit of 16 is tooLong even though all 17
// bytes were sent.
INSTANTIATE_TEST_SUITE_P(
    Values, ControlFrameBroken,
    ::testing::Values(
        BrokenCase{"Nothing", "", 16, Outcome::closed, 0},
        BrokenCase{"HalfAHeader", headerBytes(5, 4).substr(0, 6), 16, Outcome::truncated, 0},
        BrokenCase{"ShortPayload", headerBytes(5, 4) + "ab", 16, Outcome::truncated, 0},
        BrokenCase{"OneOverTheLimit", headerBytes(6, 17) + std::string(17, 'x'), 16, Outcome::tooLong, 6},
        // Four gigabytes announced, none sent: refused from the header alone.
        BrokenCase{"LargestLength", headerBytes(8, 0xFFFFFFFFu), controlframe::maxRequest, Outcome::tooLong, 8},
        BrokenCase{"JustOverTheRequestLimit", headerBytes(9, controlframe::maxRequest + 1), controlframe::maxRequest,
                   Outcome::tooLong, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 16 bytes pass under a limit of 16.
TEST(ControlFrame, PayloadAtTheLimitIsRead) {
    Pair pair;
    pair.send(controlframe::encode({4, std::string(16, 'y')}));
    auto result = controlframe::read(pair.b, 16);
    EXPECT_EQ(result.outcome, Outcome::frame);
    EXPECT_EQ(result.frame.payload, std::string(16, 'y'));
}

TEST(ControlFrame, DeadlineBoundsTheWholeFrame) {
    Pair pair;
    EXPECT_EQ(controlframe::read(pair.b, 16, std::chrono::milliseconds(50)).outcome, Outcome::timeout);
    // A header alone, the payload never comes.
    pair.send(headerBytes(1, 8));
    // The announced 8 bytes fit the limit and the other end stays open, so neither tooLong nor
    // truncated applies and the read waits until its deadline. The first read consumed nothing,
    // which is why the same pair can be used again.
    EXPECT_EQ(controlframe::read(pair.b, 16, std::chrono::milliseconds(50)).outcome, Outcome::timeout);
}

// A SIGPIPE here would end the whole test program, not just fail this test.
TEST(ControlFrame, WritingToAClosedPeerFailsWithoutASignal) {
    Pair pair;
    pair.closeB();
    EXPECT_FALSE(controlframe::write(pair.a, {1, "x"}));
}

TEST(ControlFrame, WriteGivesUpAtTheDeadlineWhenNobodyReads) {
    Pair pair;
    // Eight megabytes are far more than a default socket buffer takes, and the other end stays
    // open, so only the deadline can end the write.
    EXPECT_FALSE(controlframe::write(pair.a, {1, std::string(8u << 20, 'z')}, std::chrono::milliseconds(100)));
}

// A connection to a listening socket that passes senders, made by this process before the accept.
struct SenderPair {
    testing::TempDir dir;
    int client = -1, server = -1;
    explicit SenderPair(bool passing) {
        auto path = dir.file("senders.sock");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field leaves the zero from the initialiser as terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (passing) controlframe::passSenders(listener);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        // The connect completes through the backlog without an accept, so one thread can play both
        // sides.
        client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Written before the accept, as a client does that does not wait for the service.
        ::send(client, "first", 5, MSG_NOSIGNAL);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~SenderPair() {
        ::close(client);
        ::close(server);
    }
};

TEST(ControlFrameSenders, EachReadNamesItsOneWriter) {
    SenderPair pair(true);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes through its inherited copy of the client descriptor and leaves by _exit, so
    // it runs neither the remaining tests nor the parent's exit handlers.
    if (child == 0) {
        ::send(pair.client, "child", 5, MSG_NOSIGNAL);
        ::_exit(0);
    }
    // Waiting for the child fixes the order: its bytes are queued before "again" is sent.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::send(pair.client, "again", 5, MSG_NOSIGNAL);
    std::uint8_t buffer[64];
    std::vector<std::pair<std::string, pid_t>> reads;
    // The buffer could hold all 15 bytes at once; three reads of 5 show that the stream is split
    // where the writer changes.
    for (int i = 0; i < 3; ++i) {
        auto got = controlframe::receive(pair.server, buffer, sizeof buffer);
        ASSERT_EQ(got.outcome, controlframe::Received::Outcome::data);
        EXPECT_EQ(got.uid, ::geteuid());
        reads.emplace_back(std::string(reinterpret_cast<char*>(buffer), got.size), got.pid);
    }
    EXPECT_EQ(reads, (std::vector<std::pair<std::string, pid_t>>{{"first", ::getpid()}, {"child", child}, {"again", ::getpid()}}));
    // The client is still open, so an empty stream gives later; only after the shutdown does it
    // give closed.
    EXPECT_EQ(controlframe::receive(pair.server, buffer, sizeof buffer).outcome, controlframe::Received::Outcome::later);
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(controlframe::receive(pair.server, buffer, sizeof buffer).outcome, controlframe::Received::Outcome::closed);
}

TEST(ControlFrameSenders, NoWriterWithoutPassingOrWithPassedDescriptors) {
    std::uint8_t buffer[64];
    {
        SenderPair pair(false);
        auto got = controlframe::receive(pair.server, buffer, sizeof buffer);
        ASSERT_EQ(got.outcome, controlframe::Received::Outcome::data);
        EXPECT_EQ(got.pid, 0);
    }
    SenderPair pair(true);
    // Also takes "first" off the stream, so the next read starts at the byte sent with the
    // descriptor.
    ASSERT_EQ(controlframe::receive(pair.server, buffer, sizeof buffer).pid, ::getpid());
    // A descriptor passed along with the bytes: dropped, and the writer not taken.
    int passed = ::dup(0);
    // The array is accessed as a cmsghdr, so it needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    char byte = 'x';
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_controllen and yields null for a short buffer, so the control
    // fields must be set before it.
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    ASSERT_EQ(::sendmsg(pair.client, &message, MSG_NOSIGNAL), 1);
    ::close(passed);
    auto got = controlframe::receive(pair.server, buffer, sizeof buffer);
    ASSERT_EQ(got.outcome, controlframe::Received::Outcome::data);
    EXPECT_EQ(got.pid, 0);
}

TEST(ControlSocket, ConnectsToAListeningSocket) {
    testing::TempDir dir;
    auto path = dir.file("control.sock");
    int listener = testing::listenAt(path, 4);
    ASSERT_GE(listener, 0);

    auto socket = ControlSocket::connect(path);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // No greeting is exchanged: these functions only move frames, and waiting for the greeting is
    // up to their caller.
    EXPECT_TRUE(controlframe::write(socket.fd(), {11, "ping"}));
    auto request = controlframe::read(accepted, 16);
    EXPECT_EQ(request.frame, (ControlFrame{11, "ping"}));
    EXPECT_TRUE(controlframe::write(accepted, {11, ""}));
    auto answer = controlframe::read(socket.fd(), controlframe::maxAnswer);
    EXPECT_EQ(answer.outcome, Outcome::frame);
    EXPECT_EQ(answer.frame, (ControlFrame{11, ""}));
    ::close(accepted);
    ::close(listener);
}

TEST(ControlSocket, RefusesAMissingSocketAndAnOverlongPath) {
    testing::TempDir dir;
    EXPECT_THROW(ControlSocket::connect(dir.file("absent.sock")), std::system_error);
    // The path is 201 characters long, while sun_path holds 108 bytes on Linux.
    EXPECT_THROW(ControlSocket::connect("/" + std::string(200, 'a')), std::system_error);
    EXPECT_THROW(ControlSocket::connect(""), std::system_error);
}

}  // namespace
}  // namespace velmor
