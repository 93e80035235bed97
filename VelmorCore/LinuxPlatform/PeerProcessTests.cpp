/*
 * Checks PeerProcess against real processes. ConnectedChild forks a child that connects to a
 * listening socket and then becomes a sleeping program, and the accepted end it keeps is the
 * socket handed to PeerProcess::of. The tests compare the answers with the known child, then end
 * the child or change its program file and look again. The peer's image is meaningful only after
 * the constructor has returned, since it waits for the child to have left the test binary.
 */
#include "LinuxPlatform/PeerProcess.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

// A child that connects to a listening socket of ours and then runs `program` (sleeping), with
// the accepted end of its connection.
class ConnectedChild {
public:
    explicit ConnectedChild(const testing::TempDir& dir, const std::string& program = "/bin/sleep") {
        auto path = dir.file("peer.sock");
        // The zeroed address and the copy that stops one byte short keep the path terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0)
            throw std::runtime_error("listen");
        pid_ = ::fork();
        if (pid_ == 0) {
            // No SOCK_CLOEXEC here, unlike the other sockets: this end must stay open across
            // execl, so that the connection lasts as long as the program runs.
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Blocks until the child has connected. That may be before its exec, hence the wait below.
        accepted_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        // Past the exec: the process runs `program` from here on.
        auto exe = "/proc/" + std::to_string(pid_) + "/exe";
        // Until the exec, the link names the test binary. It shows the resolved file, so
        // /bin/sleep has to be resolved too before comparing. The wait is at most 200 times 10 ms,
        // about 2 seconds.
        for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string() != std::filesystem::canonical(program).string(); ++i)
            ::usleep(10'000);
    }
    ~ConnectedChild() {
        end();
        if (accepted_ >= 0) ::close(accepted_);
    }
    // Kills and reaps the child; a test may call this before the destructor does. Setting pid_ to
    // -1 makes the second call do nothing, and the check for a positive number matters because
    // kill(-1) would signal every process we may signal.
    void end() {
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
    // A private copy, because the test must be able to change the file that is running.
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ConnectedChild child(dir, program.string());
    auto peer = PeerProcess::of(child.socket());
    ASSERT_TRUE(peer);
    auto before = peer->image();
    ASSERT_TRUE(before);
    // A mode change leaves the contents, size, inode and modification time alone and moves only
    // the change time, so the inequality below rests on that field.
    std::filesystem::permissions(program, std::filesystem::perms(0700));
    auto after = peer->image();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
}

TEST(PeerProcess, NoneForASocketWithoutPeer) {
    // Never connected, so the kernel has recorded no peer for it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(PeerProcess::of(fd));
    ::close(fd);
}

}  // namespace
}  // namespace velmor
