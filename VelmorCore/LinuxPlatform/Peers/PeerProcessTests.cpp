/*
 * Drives PeerProcess with forked children that connect back over a Unix socket, so the kernel
 * records real credentials for it to read. ConnectedChild connects and then runs a sleeping
 * program, for the tests of identity, image and mapped code; the seal cases fork by hand, because
 * their child must change itself before it connects. Tests that need other users skip themselves
 * unless run as root. Several tests kill and reap the child while still holding its PeerProcess,
 * to show that the object does not answer for a process that is gone.
 */
#include "LinuxPlatform/Peers/PeerProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSockets.h"

namespace velmor {
namespace {

// A child that connects to a listening socket of ours and then runs `program` (sleeping), with
// the accepted end of its connection.
class ConnectedChild {
public:
    explicit ConnectedChild(const testing::TempDir& dir, const std::string& program = "/bin/sleep") {
        auto path = dir.file("peer.sock");
        auto address = testing::unixAddress(path);
        // Listening starts before the fork, so the child can connect at once and wait in the
        // backlog until accept4 takes it.
        int listener = testing::listenAt(path);
        if (listener < 0) throw std::runtime_error("listen");
        pid_ = ::fork();
        if (pid_ == 0) {
            // No SOCK_CLOEXEC here: the child's end has to stay open across the exec, or the
            // connection would close as the program starts.
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        accepted_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        // Past the exec: the process runs `program` from here on.
        auto exe = "/proc/" + std::to_string(pid_) + "/exe";
        // Until the exec, the link names the test binary. canonical() resolves symbolic links in
        // the program's path, as the kernel's link does. The wait is at most 200 rounds of 10 ms,
        // about two seconds, and then goes on without an error.
        for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string() != std::filesystem::canonical(program).string(); ++i)
            ::usleep(10'000);
    }
    ~ConnectedChild() {
        end();
        if (accepted_ >= 0) ::close(accepted_);
    }
    void end() {
        // Runs once however often it is called, since the destructor follows an explicit end().
        // The guard matters: kill with pid -1 would signal every process we may reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    int socket() const { return accepted_; }

private:
    pid_t pid_ = -1;
    int accepted_ = -1;
};

TEST(PeerProcess, IsTheProcessAtTheOtherEnd) {
    testing::TempDir dir;
    ConnectedChild child(dir);
    auto peer = PeerProcess::of(child.socket());
    ASSERT_TRUE(peer);
    // The child never changes user, so the uid recorded at connect is our own effective one.
    EXPECT_EQ(peer->uid(), ::geteuid());
    EXPECT_EQ(peer->pid(), child.pid());
    EXPECT_GE(peer->pidfd(), 0);
    EXPECT_TRUE(peer->alive());
    auto first = peer->image();
    ASSERT_TRUE(first);
    EXPECT_EQ(peer->image(), first);
    // Gone, and reaped: its number may be anyone's now, the descriptor is not.
    child.end();
    EXPECT_FALSE(peer->alive());
    EXPECT_FALSE(peer->image());
}

TEST(PeerProcess, AChangedProgramFileChangesTheImage) {
    testing::TempDir dir;
    auto program = dir.path() / "sleep";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ConnectedChild child(dir, program.string());
    auto peer = PeerProcess::of(child.socket());
    ASSERT_TRUE(peer);
    auto before = peer->image();
    ASSERT_TRUE(before);
    // Going from 0755 to 0700 leaves content, size and modification time alone and moves only the
    // change time, so the images differ by that field. The owner keeps the right to execute.
    std::filesystem::permissions(program, std::filesystem::perms(0700));
    auto after = peer->image();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
}

TEST(PeerProcess, NoneForASocketWithoutPeer) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(PeerProcess::of(fd));
    ::close(fd);
}

// One kind of child and the answer expected of sealed(). The steps apply in the order of the
// fields: user, dumpable flag, tracing.
struct SealCase {
    const char* name;
    bool asUser;   // drops to uid 4242 first
    int dumpable;  // then sets this (-1: leaves it as the change of user made it)
    bool traced;   // runs under our ptrace
    bool sealed;
};

class PeerSeal : public ::testing::TestWithParam<SealCase> {};

// A child that becomes what the case asks and then connects to us.
TEST_P(PeerSeal, IsSealedOnlyWhenNotDumpableAndNotTraced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the child's user";
    const auto& c = GetParam();
    testing::TempDir dir;
    // A child running as uid 4242 needs search permission on the folder and write permission on
    // the socket to connect, hence the open modes on both.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto path = dir.file("peer.sock");
    auto address = testing::unixAddress(path);
    int listener = testing::listenAt(path);
    ASSERT_GE(listener, 0);
    ::chmod(path.c_str(), 0777);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused.
        if (c.asUser && (::setgid(4242) != 0 || ::setuid(4242) != 0)) ::_exit(2);
        // Comes after the change of user, because that change resets the dumpable flag and would
        // undo a value set earlier.
        if (c.dumpable >= 0 && ::prctl(PR_SET_DUMPABLE, c.dumpable, 0, 0, 0) != 0) ::_exit(3);
        if (c.traced) {
            // The stop that follows lets the parent see the child under its trace before any
            // connection is made.
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(4);
            ::raise(SIGSTOP);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(5);
        // Stays in this program instead of running another: an exec would reset the dumpable flag
        // the case depends on.
        for (;;) ::pause();
    }
    // The traced child is stopped before its connect, so it must be continued before accept4,
    // which would otherwise wait forever. The zero signal in PTRACE_CONT drops the SIGSTOP.
    if (c.traced) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    auto peer = PeerProcess::of(accepted);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->sealed(), c.sealed);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(peer->sealed()) << "a process that is gone";
    ::close(accepted);
}

// Every case leaves root, because a root process has root-owned /proc files whether or not it is
// dumpable. The last two each differ from UserNonDumpable in one thing: the dumpable flag, or the
// tracing.
INSTANTIATE_TEST_SUITE_P(Cases, PeerSeal,
                         ::testing::Values(SealCase{"UserMadeNonDumpableByItsChange", true, -1, false, true},
                                           SealCase{"UserNonDumpable", true, 0, false, true},
                                           SealCase{"UserDumpable", true, 1, false, false},
                                           SealCase{"UserNonDumpableButTraced", true, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Owner (used as group too) and mode of the program file, and the answer expected of
// codeFromRootFiles().
struct CodeCase {
    const char* name;
    std::uint32_t owner;
    unsigned mode;
    bool fromRoot;
};

class PeerCode : public ::testing::TestWithParam<CodeCase> {};

// The program's own mapping decides here: the system's libraries are root's in every case.
TEST_P(PeerCode, ComesOnlyFromRootsFilesThatNobodyElseWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the program as another user";
    testing::TempDir dir;
    auto program = dir.path() / "sleep";
    // A private copy, so that owner and mode can change without touching the system's own file.
    std::filesystem::copy_file("/bin/sleep", program);
    ASSERT_EQ(::chown(program.c_str(), GetParam().owner, GetParam().owner), 0);
    ASSERT_EQ(::chmod(program.c_str(), GetParam().mode), 0);
    ConnectedChild child(dir, program.string());
    auto peer = PeerProcess::of(child.socket());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->codeFromRootFiles(), GetParam().fromRoot);
    child.end();
    EXPECT_FALSE(peer->codeFromRootFiles()) << "a process that is gone";
}

// Each refused case departs from Root in one thing: the owner, the group's write bit (0775 is 0755
// plus 020), or the others' write bit (0757 is 0755 plus 002).
INSTANTIATE_TEST_SUITE_P(Cases, PeerCode,
                         ::testing::Values(CodeCase{"Root", 0, 0755, true}, CodeCase{"AUsersOwn", 4242, 0755, false},
                                           CodeCase{"RootsButGroupWritable", 0, 0775, false},
                                           CodeCase{"RootsButWritableByAll", 0, 0757, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor
