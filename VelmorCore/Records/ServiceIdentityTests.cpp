/*
 * Checks that a program is recognised by the hash of its code, from the text of a requirement up
 * to a live peer process. Expected hashes come from contents and expectedHash, not from the
 * functions under test. The peer tests use forked children that run this same program, and
 * FakeProcess puts a process table of its own in place of the system's, so that a process's
 * program and start time can be chosen freely. The last tests count file opens through inotify to
 * tell a kept hash from a fresh one. Some tests need root and are skipped without it.
 */
#include "Records/ServiceIdentity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Crypto.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSockets.h"

namespace velmor {
namespace {

// Both hold the same 40 digits and differ in letter case alone; the refusal cases below are cut
// from the lower one.
const std::string lowerHash = "0123456789abcdef0123456789abcdef01234567";
const std::string upperHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// Reads the file as raw bytes. One that cannot be opened gives an empty string and no error, so a
// wrong path shows up as a hash that does not match.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// 40 digits are the first 20 bytes of the digest, two digits a byte.
std::string expectedHash(const std::string& content) { return crypto::sha256Hex(content).substr(0, 40); }

// The requirement that the running test program satisfies.
std::string ownRequirement() { return *signatureRequirement(expectedHash(contents("/proc/self/exe"))); }

// The name is spelled out again, so a change to the constant alone fails here.
TEST(ServiceIdentity, ServiceName) { EXPECT_EQ(serviceName, "ru.tramix.VelmorConnect.Service"); }

// --- signatureRequirement -------------------------------------------------------------------

TEST(SignatureRequirement, KeepsTheDigitsAndTheirCase) {
    // The prefix takes 9 characters, so the digits stand at 9 to 48 and the closing quote at 49.
    // The peer tests below cut and alter requirements by these positions.
    EXPECT_EQ(signatureRequirement(lowerHash), "cdhash H\"" + lowerHash + "\"");
    EXPECT_EQ(signatureRequirement(upperHash), "cdhash H\"" + upperHash + "\"");
}

// Each malformed text runs as a test of its own.
class SignatureRequirementRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(SignatureRequirementRefusal, GivesNone) { EXPECT_FALSE(signatureRequirement(GetParam())) << GetParam(); }

// Several texts are exactly 40 bytes long, so their length alone cannot refuse them: 39 digits
// plus "g", a space or a quote, 38 digits plus "é" (two bytes in UTF-8), 40 zero bytes, and "0x"
// before 38 digits.
INSTANTIATE_TEST_SUITE_P(Records, SignatureRequirementRefusal,
                         ::testing::Values(lowerHash.substr(1), lowerHash + "0", lowerHash.substr(1) + "g", "",
                                           " " + lowerHash.substr(1), lowerHash.substr(1) + "\"",
                                           lowerHash.substr(2) + "é", std::string(40, '\0'),
                                           "0x" + lowerHash.substr(2)));

// --- codeHash -------------------------------------------------------------------------------

TEST(CodeHash, HashesARegularFile) {
    testing::TempDir dir;
    auto small = dir.write("small", "#!/bin/sh\nexit 0\n", 0755);
    EXPECT_EQ(codeHash(small), expectedHash("#!/bin/sh\nexit 0\n"));
    // Larger than one read, and read-only for everyone.
    std::string big(200000, '\0');
    // The cast keeps the low 8 bits: i = 37 gives 259, stored as 3. As 7 is odd, 256 steps run
    // through all byte values, zero included.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    auto large = dir.write("large", big, 0444);
    EXPECT_EQ(codeHash(large), expectedHash(big));
    // An empty file still has a hash, that of no bytes; it is not a refusal.
    EXPECT_EQ(codeHash(dir.write("empty", "", 0600)), expectedHash(""));
    auto requirement = signatureRequirement(*codeHash(small));
    ASSERT_TRUE(requirement);
    EXPECT_EQ(*requirement, "cdhash H\"" + expectedHash("#!/bin/sh\nexit 0\n") + "\"");
}

TEST(CodeHash, AcceptsAFileOwnedByRoot) {
    // The environment tool of the platform table is a root-owned system program.
    const auto& tool = platform().env;
    struct stat info {};
    // lstat does not follow a link. Where the tool is a symbolic link the test is skipped, since
    // codeHash refuses a final link.
    ASSERT_EQ(::lstat(tool.c_str(), &info), 0);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) GTEST_SKIP() << tool << " is not a root-owned file";
    EXPECT_EQ(codeHash(tool), expectedHash(contents(tool)));
}

TEST(CodeHash, RefusesWhatIsNotASafeRegularFile) {
    testing::TempDir dir;
    auto good = dir.write("good", "code", 0755);
    // Same content as `good`; the chmod to 0775 then adds the group's write bit and nothing else.
    auto groupWritable = dir.write("group", "code", 0755);
    ::chmod(groupWritable.c_str(), 0775);
    // Here 0757 sets the write bit for others and leaves the group's clear, so each bit is tested
    // alone.
    auto otherWritable = dir.write("other", "code", 0755);
    ::chmod(otherWritable.c_str(), 0757);
    auto link = dir.file("link");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    auto fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Shows that content, folder and owner are acceptable, so each refusal below comes from the
    // one thing that differs.
    ASSERT_TRUE(codeHash(good));
    EXPECT_FALSE(codeHash(groupWritable));
    EXPECT_FALSE(codeHash(otherWritable));
    EXPECT_FALSE(codeHash(link));
    EXPECT_FALSE(codeHash(fifo));  // and does not wait for a writer
    EXPECT_FALSE(codeHash(dir.path()));
    EXPECT_FALSE(codeHash(dir.file("missing")));
    EXPECT_FALSE(codeHash(""));
    // As a C string this path ends at the zero byte and would name `good`, which is accepted; the
    // whole path must be refused instead.
    EXPECT_FALSE(codeHash(std::string(good) + std::string(1, '\0') + "x"));
}

TEST(CodeHash, RefusesAFileOfAnotherUser) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root to give a file away";
    testing::TempDir dir;
    auto file = dir.write("foreign", "code", 0755);
    // The owner is now neither root nor the caller, who is root here.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(codeHash(file));
}

TEST(CodeHash, AdmitsRootAndTheCallerOnly) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // All three start as root's. Two are then given away: one to 65534, the user the child
    // becomes, and one to 65533, who is a stranger to it.
    auto byRoot = dir.write("root", "code", 0755);
    auto byCaller = dir.write("caller", "code", 0755);
    auto byStranger = dir.write("stranger", "code", 0755);
    ASSERT_EQ(::chown(byCaller.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(byStranger.c_str(), 65533, 65533), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group ids go first, because without root's rights the process could no longer change
        // them. Exit code 100 lies outside the results 0 to 7, so a failed switch cannot pass for
        // an answer.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        // One bit for each file admitted. _exit leaves without running the exit handlers copied
        // from the parent test process.
        int result = (codeHash(byRoot) ? 1 : 0) | (codeHash(byCaller) ? 2 : 0) | (codeHash(byStranger) ? 4 : 0);
        ::_exit(result);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 1 | 2 is 3: root's and the caller's files are admitted. A 7 would mean that the stranger's
    // was too, a 1 that the caller's own was refused.
    EXPECT_EQ(WEXITSTATUS(status), 1 | 2);
}

// --- Peer check -----------------------------------------------------------------------------

// A child that waits until it is killed; killed and reaped at the end in every case.
class Child {
public:
    // There is no exec after the fork, so the child runs the same executable as the tests and
    // satisfies ownRequirement.
    Child() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    // The kill must come first: the child does not end by itself, and reap would wait for ever.
    ~Child() {
        kill();
        reap();
    }
    pid_t pid() const { return pid_; }
    void kill() {
        // After a failed fork pid_ is -1, which kill() takes as every process it may signal. The
        // flag keeps a second call from hitting a process that got the number after the reaping.
        if (pid_ > 0 && !killed_) ::kill(pid_, SIGKILL);
        killed_ = true;
    }
    // Waits until the killed child is a zombie, without reaping it.
    void awaitZombie() {
        // WNOWAIT leaves the child waitable, so reap() can still collect it. Call kill() first, or
        // this blocks.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    // Frees the pid. Until then the number still belongs to the zombie.
    void reap() {
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    // The two flags let a test kill and reap by itself and the destructor repeat both without
    // effect.
    pid_t pid_ = -1;
    bool killed_ = false;
    bool reaped_ = false;
};

TEST(PeerCheck, AdmitsAProcessRunningThePinnedCode) {
    auto requirement = ownRequirement();
    EXPECT_TRUE(peerSatisfies(::getpid(), requirement));
    Child child;
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(peerSatisfies(child.pid(), requirement));
    // Letter case of the pinned digits does not matter.
    auto digits = requirement.substr(9, 40);
    // Changes a to f only; the decimal digits stay as they are.
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(peerSatisfies(child.pid(), *signatureRequirement(digits)));
}

TEST(PeerCheck, RequirementFromTheCodeHashAdmitsTheSameProgram) {
    // The link is resolved first, because codeHash refuses a path that ends in a symbolic link.
    auto program = std::filesystem::read_symlink("/proc/self/exe");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) GTEST_SKIP() << program << " is writable by others";
    auto hash = codeHash(program);
    ASSERT_TRUE(hash) << program;
    auto requirement = signatureRequirement(*hash);
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(peerSatisfies(::getpid(), *requirement));
}

TEST(PeerCheck, RefusesOtherCodeAndMalformedRequirements) {
    auto requirement = ownRequirement();
    auto other = requirement;
    // Position 20 is the twelfth digit. The text stays well formed and merely names another hash.
    other[20] = other[20] == '0' ? '1' : '0';
    EXPECT_FALSE(peerSatisfies(::getpid(), other));
    // In order: the digits without their frame, a trailing space, a leading space, a small "h" for
    // the "H", a last digit "g" at the right length, and the empty text.
    for (const auto& bad : {requirement.substr(9, 40), requirement + " ", " " + requirement,
                            "cdhash h" + requirement.substr(8), requirement.substr(0, 48) + "g\"", std::string()})
        EXPECT_FALSE(peerSatisfies(::getpid(), bad)) << bad;
    EXPECT_FALSE(peerSatisfies(0, requirement));
    EXPECT_FALSE(peerSatisfies(-1, requirement));
}

TEST(PeerCheck, RefusesAProcessThatIsGone) {
    auto requirement = ownRequirement();
    Child child;
    ASSERT_GT(child.pid(), 0);
    // Opened while the child lives, so the descriptor goes on meaning this process after its end.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    ASSERT_GE(pidfd, 0);
    EXPECT_TRUE(pidfdSatisfies(pidfd, requirement));

    child.kill();
    // kill() merely sends the signal; without this wait the child might still be running when it
    // is checked.
    child.awaitZombie();
    // A zombie still has its pid but no longer a program, so the answer must already be no before
    // the reaping.
    EXPECT_FALSE(peerSatisfies(child.pid(), requirement));
    EXPECT_FALSE(pidfdSatisfies(pidfd, requirement));
    child.reap();
    EXPECT_FALSE(peerSatisfies(child.pid(), requirement));
    EXPECT_FALSE(pidfdSatisfies(pidfd, requirement));
    ::close(pidfd);
    EXPECT_FALSE(pidfdSatisfies(-1, requirement));
}

// A process table of our own, for the process's program and start time.
class FakeProcess : public ::testing::Test {
protected:
    // The table has one process, numbered like this test process; its folder holds `exe` and
    // `stat` as under /proc.
    void SetUp() override {
        procDir_ = dir_.path() / std::to_string(::getpid());
        std::filesystem::create_directories(procDir_);
    }
    void program(const std::string& content) {
        auto target = dir_.write("program", content, 0755);
        // create_symlink fails on an existing name, so the old link goes first; removing a missing
        // one is no error.
        std::filesystem::remove(procDir_ / "exe");
        std::filesystem::create_symlink(target, procDir_ / "exe");
    }
    void stat(const std::string& line) { dir_.write(std::to_string(::getpid()) + "/stat", line); }
    // Builds a line whose field 22 is the start time. Fields 4 to 21 hold their own numbers as
    // filler: "21 123456 23" surrounds a start of 123456.
    static std::string statLine(const std::string& command, const std::string& start) {
        std::string line = "4242 (" + command + ") S";
        for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
        return line + " " + start + " 23 24 25\n";
    }
    bool satisfied(const std::string& hash) {
        // The override must outlive the check, so it is a local that ends after the return value
        // is computed. Only procRoot differs from the current platform.
        PlatformOverride o([&] {
            Platform p = platform();
            p.procRoot = dir_.path().string();
            return p;
        }());
        return peerSatisfies(::getpid(), *signatureRequirement(hash));
    }

    testing::TempDir dir_;
    std::filesystem::path procDir_;
};

TEST_F(FakeProcess, ComparesTheProgramTheProcessRuns) {
    program("other program");
    stat(statLine("velmor", "123456"));
    EXPECT_TRUE(satisfied(expectedHash("other program")));
    // The hash of the real executable is refused, which shows that the program was taken from the
    // table under procRoot.
    EXPECT_FALSE(satisfied(expectedHash(contents("/proc/self/exe"))));
}

TEST_F(FakeProcess, ReadsTheStartTimeAfterAnOddCommandName) {
    program("code");
    // The name itself holds a closing parenthesis, spaces and numbers. Only the last parenthesis
    // ends it; counted from there, "S" is field 3 and 987 is field 22.
    stat(statLine("a) (b) S 1 2", "987"));
    EXPECT_TRUE(satisfied(expectedHash("code")));
}

TEST_F(FakeProcess, RefusesWithoutAStartTime) {
    program("code");
    // The program is right each time, so the refusal rests on the stat line: one ends at field 6,
    // one start time is negative, one is no number, and one line has no command name.
    for (const auto& line : {std::string("4242 (velmor) S 4 5 6"), statLine("velmor", "-1"),
                             statLine("velmor", "x"), std::string("no parenthesis at all")}) {
        stat(line);
        EXPECT_FALSE(satisfied(expectedHash("code"))) << line;
    }
    std::filesystem::remove(procDir_ / "stat");
    EXPECT_FALSE(satisfied(expectedHash("code")));
}

// The stat file is a pipe and the program is watched, so the test can act after the program was
// opened for hashing and before the second reading of the start time.
TEST_F(FakeProcess, RefusesAProcessThatExecutedAnotherProgramMeanwhile) {
    program("code");
    auto replacement = dir_.write("replacement", "other code", 0755);
    auto statPath = procDir_ / "stat";
    // A reader that opens the pipe waits for a writer, which lets the test decide when each
    // reading goes on.
    ASSERT_EQ(::mkfifo(statPath.c_str(), 0600), 0);
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is on the file behind the link, so it reports the moment the check opens the
    // program itself.
    ASSERT_GE(::inotify_add_watch(watch, (dir_.path() / "program").c_str(), IN_OPEN), 0);
    // Both readings get this same line. The start time therefore stays 77, and the changed program
    // is all that can give the exchange away.
    const auto line = statLine("velmor", "77");
    std::atomic<bool> done = false;
    // Serves one reading of the stat file, once the check opens it.
    auto serveStat = [&] {
        int fd = -1;
        // With O_NONBLOCK, opening a pipe for writing fails while nobody reads it, so success
        // means that the check has arrived. `done` ends the loop when no further reading comes.
        while (!done && (fd = ::open(statPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0) return false;
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
        return true;
    };
    std::thread writer([&] {
        if (!serveStat()) return;
        // Waits up to ten seconds for the open; exchanging the link earlier would merely present
        // the other program from the start.
        pollfd opened{watch, POLLIN, 0};
        if (::poll(&opened, 1, 10'000) != 1) return;
        std::filesystem::remove(procDir_ / "exe");
        std::filesystem::create_symlink(replacement, procDir_ / "exe");
        serveStat();
    });
    bool admitted = satisfied(expectedHash("code"));
    // Set before the join: a check that returned without a second reading would otherwise leave
    // the writer looping for ever.
    done = true;
    writer.join();
    ::close(watch);
    EXPECT_FALSE(admitted);
}

TEST_F(FakeProcess, RefusesWhenTheProgramIsNotAFile) {
    stat(statLine("velmor", "1"));
    std::filesystem::create_directory(dir_.path() / "folder");
    std::filesystem::create_symlink(dir_.path() / "folder", procDir_ / "exe");
    // The hash of no bytes is asked for, so a folder or missing program mistaken for empty content
    // would be admitted and noticed.
    EXPECT_FALSE(satisfied(expectedHash("")));
    std::filesystem::remove(procDir_ / "exe");
    EXPECT_FALSE(satisfied(expectedHash("")));
}

// Each parameter is the pid to write into fdinfo and whether the check should admit it.
class FakeDescriptorTable : public FakeProcess, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The pid a process descriptor's fdinfo names is taken only within pid_t: a number beyond it must
// not wrap to this very process.
TEST_P(FakeDescriptorTable, TakesThePidOnlyWithinItsRange) {
    program("code");
    stat(statLine("velmor", "5"));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(pidfd, 0);
    // For pid 1234 the offsets give 4294968530 and -4294966062; the low 32 bits of both are 1234
    // again.
    auto wrapped = [](std::int64_t offset) { return std::to_string(offset + ::getpid()); };
    // The first three names are replaced by numbers known only at run time; the fourth, too large
    // for 64 bits, is written as it stands.
    std::string pid = GetParam().first;
    if (pid == "own") pid = std::to_string(::getpid());
    if (pid == "+2^32") pid = wrapped(std::int64_t{1} << 32);
    if (pid == "-2^32") pid = wrapped(-(std::int64_t{1} << 32));
    dir_.write("self/fdinfo/" + std::to_string(pidfd), "pos:\t0\nflags:\t02000002\nPid:\t" + pid + "\n");
    PlatformOverride o([&] {
        Platform p = platform();
        p.procRoot = dir_.path().string();
        return p;
    }());
    // The table has a matching program and start time under this pid, so a number that wrapped to
    // it would be admitted.
    EXPECT_EQ(pidfdSatisfies(pidfd, *signatureRequirement(expectedHash("code"))), GetParam().second) << pid;
    ::close(pidfd);
}

INSTANTIATE_TEST_SUITE_P(Pids, FakeDescriptorTable,
                         ::testing::Values(std::pair{"own", true}, std::pair{"+2^32", false},
                                           std::pair{"-2^32", false}, std::pair{"99999999999999999999", false}),
                         [](const auto& info) {
                             // Test names cannot contain "+", "^" or "-", so each parameter gets a
                             // name in letters.
                             std::string name = info.param.first;
                             return name == "own" ? std::string("Own")
                                    : name == "+2^32" ? std::string("BeyondByTwoToThe32")
                                    : name == "-2^32" ? std::string("BelowByTwoToThe32")
                                                      : std::string("BeyondSixtyFourBits");
                         });

// Counts the opens reported until 50 milliseconds pass without an event. It also empties the
// queue, so each call counts from the previous one.
std::size_t opens(int watch) {
    std::size_t count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd entry{watch, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) return count;
        auto n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) return count;
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->mask & IN_OPEN) ++count;
            // One read may return several events, each a fixed header followed by `len` bytes of
            // name.
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// A child that connects to us and then runs /bin/sleep, root's when the tests run as root.
TEST(ProgramHashes, HashesAProgramOnceForItsFileIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program must be root's";
    testing::TempDir dir;
    auto path = dir.path() / "peer.sock";
    auto address = testing::unixAddress(path);
    int listener = testing::listenAt(path);
    ASSERT_GE(listener, 0);
    // Resolved because /bin/sleep may be a link, while the /proc link compared below names the
    // final file.
    const auto program = std::filesystem::canonical("/bin/sleep");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No close-on-exec flag here: the connection has to survive the exec, as does the pid the
        // kernel noted for the peer.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    auto exe = "/proc/" + std::to_string(child) + "/exe";
    // Until the exec the child still shows the test program. Waits up to 200 times 10
    // milliseconds, or two seconds.
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe) != program; ++i) ::usleep(10'000);
    auto peer = PeerProcess::of(accepted);
    ASSERT_TRUE(peer);
    auto image = peer->image();
    ASSERT_TRUE(image);
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, program.c_str(), IN_OPEN), 0);
    // Reading the file here opens it too, so the call to opens() after it discards that event
    // before the counting starts.
    auto own = *signatureRequirement(expectedHash(contents(program.string())));
    opens(watch);
    ProgramHashes hashes;
    EXPECT_TRUE(hashes.satisfies(*peer, *image, own));
    EXPECT_EQ(opens(watch), 1u);
    EXPECT_TRUE(hashes.satisfies(*peer, *image, own));
    auto other = own;
    // Another hash for the same file is also answered from what is kept: a refusal, without a new
    // open.
    other[20] = other[20] == '0' ? '1' : '0';
    EXPECT_FALSE(hashes.satisfies(*peer, *image, other));
    EXPECT_EQ(opens(watch), 0u) << "hashed again";
    EXPECT_EQ(hashes.kept(), 1u);
    // Another identity (here a size that is not the file's) is no hit.
    auto changed = *image;
    // The requirement is still the right one, so a match with the kept entry would have admitted
    // this image.
    changed.size += 1;
    EXPECT_FALSE(hashes.satisfies(*peer, changed, own));
    ::close(watch);
    ::close(accepted);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProgramHashes, RefusesAProgramBeyondTheBoundWithoutReadingIt) {
    int pair[2];
    // Both ends belong to this process, so the peer is the test program itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto peer = PeerProcess::of(pair[0]);
    ASSERT_TRUE(peer);
    auto image = peer->image();
    ASSERT_TRUE(image);
    // One byte above the bound: 33554432 + 1. The image alone is altered; the file keeps its size.
    image->size = ProgramHashes::maxProgramSize + 1;
    ProgramHashes hashes;
    // The requirement fits the program's real code, so the hash gives no ground for the refusal.
    EXPECT_FALSE(hashes.satisfies(*peer, *image, ownRequirement()));
    EXPECT_EQ(hashes.kept(), 0u);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace velmor
