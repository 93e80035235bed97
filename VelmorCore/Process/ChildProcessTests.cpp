/*
 * Runs real programs such as sh, cat, echo, yes and env through the launchers and checks what
 * comes back: text, termination, elapsed time or the exception thrown. What the return values
 * cannot show is read from the system: a /proc entry tells whether a child was collected,
 * /proc/self/fd whether a descriptor leaked, and a temporary file what a child wrote. Lower time
 * bounds sit just under the expected wait and upper bounds well above it, so a slow machine does
 * not fail a test. Several tests change state of the whole process for a while (descriptor 0, the
 * SIGPIPE action, an environment variable, the effective group) and put it back, so tests must not
 * run side by side in one process.
 */
#include "Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Absolute because the launcher does no PATH lookup.
const std::string sh = "/bin/sh";

// Based on the steady clock, so setting the system time during a test does not bend the measured
// interval.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Output goes to the null device so that a child's text does not mix with the test log; input and
// error stay inherited. Tests that need the output put their own descriptor in its place.
ChildLaunch script(const std::string& text) {
    ChildLaunch launch;
    launch.executable = sh;
    launch.arguments = {"-c", text};
    launch.output = ChildStream::nullDevice();
    return launch;
}

// A process that ended but was not collected still has its /proc entry, so false here means
// reaped, not merely ended.
bool processExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The count includes the descriptor the directory iterator itself holds. It is there in each call,
// so two counts can be compared, but a single one is not the exact number.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A file that cannot be opened gives "", the same as an empty one; the polling loops below rely on
// this while a child has not written yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// While it lives, this thread ignores SIGPIPE and blocks `blocked`, as a careless caller might.
class CallerSignals {
public:
    // The SIGPIPE action belongs to the whole process, the mask only to the calling thread, so the
    // object must be destroyed on the thread that made it. Ignoring is the action that matters
    // here: an ignored signal stays ignored across exec, while a handler is reset by it.
    explicit CallerSignals(std::initializer_list<int> blocked) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &savedPipe_);
        sigset_t set;
        sigemptyset(&set);
        for (int number : blocked) sigaddset(&set, number);
        pthread_sigmask(SIG_BLOCK, &set, &savedMask_);
    }
    ~CallerSignals() {
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        sigaction(SIGPIPE, &savedPipe_, nullptr);
    }
    CallerSignals(const CallerSignals&) = delete;
    CallerSignals& operator=(const CallerSignals&) = delete;

private:
    struct sigaction savedPipe_ {};
    sigset_t savedMask_{};
};

// One signal mask of a /proc/<pid>/status text, in hex there.
unsigned long long statusMask(const std::string& status, const std::string& name) {
    // The leading newline ties the name to the start of a line, so it cannot match inside another
    // field.
    auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) {
        ADD_FAILURE() << name << " missing in " << status;
        // All bits set, so the callers' comparisons with 0 fail as well instead of passing on a
        // missing field.
        return ~0ULL;
    }
    // The 3 counts the newline, the colon and the tab around the name: for "SigBlk" the 16 hex
    // digits start 9 characters after the match.
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

// Table rows print as their names.
template <class Case>
void printCase(const Case& c, std::ostream* os) { *os << c.name; }

// --- commandOutput ---

struct OutputCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string script;
    std::string expected;
};
// googletest finds this by argument-dependent lookup when it describes a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { printCase(c, os); }


class CommandOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CommandOutputTest, ReturnsOutputOnlyForSuccess) {
    EXPECT_EQ(commandOutput(sh, {"-c", GetParam().script}), GetParam().expected);
}

// The status1 and killed rows print first, which shows that text already read is thrown away when
// the end is not a clean exit. In invalidUtf8 the bytes 0xFF and 0xC0 each become U+FFFD, that is
// EF BF BD. The expected literal is split before the b because a hex escape would otherwise take
// that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandOutputTest,
    ::testing::Values(OutputCase{"success", "echo hello; echo world", "hello\nworld\n"},
                      OutputCase{"status1", "echo hello; exit 1", ""},
                      OutputCase{"killed", "echo hello; kill -9 $$", ""},
                      OutputCase{"stderrDropped", "echo noise >&2; echo out", "out\n"},
                      OutputCase{"invalidUtf8", "printf 'a\\377b\\300'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
                      OutputCase{"empty", "true", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first path does not exist, the second has no execute permission. Both make the ChildProcess
// constructor throw, and commandOutput turns that into "" with no child to stop.
TEST(CommandOutput, MissingExecutableGivesEmptyText) {
    testing::TempDir dir;
    EXPECT_EQ(commandOutput(dir.file("absent"), {}), "");
    EXPECT_EQ(commandOutput(dir.write("plain", "not a program", 0644), {}), "");
}

TEST(CommandOutput, ArgumentsReachTheProgramVerbatim) {
    // Each string becomes one argv entry with no shell in between, so the dollar sign, the star
    // and the lone quote come out unchanged. The single spaces between them are added by echo.
    EXPECT_EQ(commandOutput("/bin/echo", {"a b", "$HOME", "*", "'"}), "a b $HOME * '\n");
}

TEST(CommandOutput, ChildThatClosesOutputButRunsOnIsStopped) {
    testing::TempDir dir;
    auto pidFile = dir.file("pid");
    auto start = Clock::now();
    // Closing standard output ends readCommand's loop while the process lives on. It then waits
    // min(1 s, time left), here 1 s, gives up with "" and leaves the stopping to commandOutput.
    // The last exec keeps the shell's pid, so the number in the file is that of the sleep.
    EXPECT_EQ(commandOutput(sh, {"-c", "echo $$ > '" + pidFile + "'; echo partial; exec >&-; exec sleep 30"}), "");
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 10.0);  // stopped, not waited for
    // Stopped and collected, not left running.
    auto pid = readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    // stoi stops at the newline that echo put after the number.
    EXPECT_FALSE(processExists(static_cast<pid_t>(std::stoi(pid))));
}

// Environment and working directory are the caller's own.
TEST(CommandOutput, InheritsTheCallersEnvironmentAndDirectory) {
    // The pid in the name keeps it from meeting a variable that is already set.
    std::string name = "VELMOR_INHERITED_" + std::to_string(::getpid());
    ASSERT_EQ(::setenv(name.c_str(), "from the caller", 1), 0);
    // pwd -P prints the directory with symbolic links resolved, which is the form current_path()
    // gives; a plain pwd could print the path through a link.
    std::string output = commandOutput(sh, {"-c", "printf '%s|%s' \"$" + name + "\" \"$(pwd -P)\""});
    ::unsetenv(name.c_str());
    EXPECT_EQ(output, "from the caller|" + std::filesystem::current_path().string());
}

TEST(CommandOutput, DeadlineEndsAHungTool) {
    auto start = Clock::now();
    // "partial" has arrived by the time the deadline passes, yet the result is empty: readCommand
    // drops what it collected instead of returning a piece that looks complete.
    EXPECT_EQ(commandOutput(sh, {"-c", "echo partial; exec sleep 30"}, {.deadline = 300ms}), "");
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 10.0);
}

// The 0.2 s of silence must not be taken for the end of output. The 3,000,000 bytes need at least
// 46 reads of the 65,536-byte buffer, so the pieces must be joined without loss, and without
// maxBytes no cap applies.
TEST(CommandOutput, ToolEndingWithinTheDeadlineIsReadWhole) {
    std::string output = commandOutput(sh, {"-c", "sleep 0.2; head -c 3000000 /dev/zero | tr '\\0' x"},
                                       {.deadline = 10s});
    EXPECT_EQ(output, std::string(3000000, 'x'));
}

struct CapCase {
    const char* name;
    std::size_t maxBytes;
    std::string expected;
};
void PrintTo(const CapCase& c, std::ostream* os) { printCase(c, os); }


class CommandOutputCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CommandOutputCapTest, OutputPastTheCapFails) {
    EXPECT_EQ(commandOutput(sh, {"-c", "printf 0123456789"}, {.maxBytes = GetParam().maxBytes}),
              GetParam().expected);
}

// The cap itself is still allowed: ten bytes with a cap of 10 pass because 10 > 10 is false, while
// a cap of 9 fails. With a cap of 0 the first byte read is already too much.
INSTANTIATE_TEST_SUITE_P(Cases, CommandOutputCapTest,
                         ::testing::Values(CapCase{"exact", 10, "0123456789"}, CapCase{"roomy", 1000, "0123456789"},
                                           CapCase{"oneShort", 9, ""}, CapCase{"zero", 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// yes does not end by itself. Once the text is longer than 1,048,576 bytes readCommand returns,
// and commandOutput stops the child it finds still running.
TEST(CommandOutput, CapStopsAnEndlessProducer) {
    EXPECT_EQ(commandOutput("/usr/bin/yes", {}, {.maxBytes = 1 << 20}), "");
}

// The child starts clean whatever the caller did to its own signals.
TEST(CommandOutput, ChildHasEmptySignalMaskAndDefaultSigpipe) {
    std::string status;
    {
        // The scope covers only the run, so the checks below happen with the test's own signals
        // restored. If the blocked SIGTERM reached the child, stop() could end it only by SIGKILL.
        CallerSignals dirty({SIGUSR1, SIGTERM});
        // /proc/self is resolved by cat, so the text describes the child after its exec, not this
        // process.
        status = commandOutput("/bin/cat", {"/proc/self/status"});
    }

    EXPECT_EQ(statusMask(status, "SigBlk"), 0u);
    // Bit n - 1 stands for signal n. SIGPIPE is 13 on Linux, so the tested bit is 1 << 12, or
    // 0x1000. Other ignored signals are left out of the check.
    EXPECT_EQ(statusMask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
}

// --- ChildProcess ---

// Both ways of launching set the child up alike: posix_spawn, and fork and exec for a child that
// ends with its launcher.
class ChildLaunchWay : public ::testing::TestWithParam<bool> {
protected:
    // Works on its own copy of the launch. The tests of this fixture pass their launches through
    // here, so the flag is the only difference between the two instances.
    ChildLaunch way(ChildLaunch launch) const {
        launch.endsWithLauncher = GetParam();
        return launch;
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, ChildLaunchWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "endingWithLauncher" : "spawned";
                         });

TEST_P(ChildLaunchWay, MissingExecutableThrows) {
    testing::TempDir dir;
    ChildLaunch launch;
    launch.executable = dir.file("absent");
    try {
        ChildProcess child(way(launch));
        FAIL() << "launched";
    } catch (const std::system_error& e) {
        // Comparing with std::errc works because the launch error carries errno in the generic
        // category.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(ChildProcess, TextsWithNulBytesAreRefusedNotCut) {
    using namespace std::string_literals;
    ChildLaunch argument = script("exit 0");
    // The s suffix keeps the bytes after the NUL; a plain literal turned into a string would end
    // at it, and the test would launch an ordinary argument.
    argument.arguments.push_back("a\0b"s);
    ChildLaunch environment = script("exit 0");
    environment.environment = std::vector<std::string>{"A=1\0B=2"s};
    ChildLaunch executable = script("exit 0");
    // Cut at the NUL this would be /bin/sh and would launch without complaint, so only an explicit
    // check can refuse it.
    executable.executable = "/bin/sh\0x"s;
    for (const auto& launch : {argument, environment, executable}) {
        try {
            ChildProcess child(launch);
            ADD_FAILURE() << "launched";
        } catch (const std::system_error& e) {
            // The constructor looks through the texts before it opens a descriptor or starts a
            // child, so the error is its own EINVAL and not one from the system.
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
        }
    }
    EXPECT_EQ(commandOutput("/bin/echo", {"a\0b"s}), "");
}

TEST(ChildProcess, MissingWorkingDirectoryThrows) {
    testing::TempDir dir;
    ChildLaunch launch = script("true");
    launch.workingDirectory = dir.file("absent");
    EXPECT_THROW(ChildProcess child(launch), std::system_error);
}

// A launch the child cannot complete reports the child's own error and leaves no descriptor
// behind.
struct FailedLaunchCase {
    const char* name;
    // A function rather than a ready launch, because the table is built before any test has its
    // temporary directory.
    std::function<void(ChildLaunch&, const testing::TempDir&)> spoil;
    std::errc error;
};

class FailedLaunch : public ::testing::TestWithParam<FailedLaunchCase> {};

TEST_P(FailedLaunch, ThrowsTheChildsErrorAndLeavesNothing) {
    testing::TempDir dir;
    ChildLaunch launch = script("exit 0");
    launch.output = ChildStream::nullDevice();
    GetParam().spoil(launch, dir);
    // Counted after spoil has run, so only what the launch itself opens can make a difference. By
    // the time it fails it has opened the null device and possibly a pidfd, and both must be
    // closed as the exception leaves the constructor.
    std::size_t before = openDescriptors();
    try {
        ChildProcess child(launch);
        ADD_FAILURE() << "launched";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), GetParam().error) << e.what();
    }
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, FailedLaunch,
    ::testing::Values(
        FailedLaunchCase{"MissingExecutable", [](ChildLaunch& l, const testing::TempDir& d) { l.executable = d.file("absent"); },
                         std::errc::no_such_file_or_directory},
        FailedLaunchCase{"NotExecutable",
                         [](ChildLaunch& l, const testing::TempDir& d) { l.executable = d.write("plain", "exit 0\n"); },
                         std::errc::permission_denied},
        FailedLaunchCase{"MissingWorkingDirectory",
                         [](ChildLaunch& l, const testing::TempDir& d) { l.workingDirectory = d.file("absent"); },
                         std::errc::no_such_file_or_directory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, FinishedWaitsForAnEndWithinTheInterval) {
    // exec replaces the shell, so the child is the sleep itself and no grandchild is left to
    // outlive it.
    ChildProcess child(script("exec sleep 1"));
    auto start = Clock::now();
    EXPECT_TRUE(child.finished(30s));
    double elapsed = secondsSince(start);
    // Less than the full second, because the child starts sleeping before the clock is read.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 10.0);  // at the end, not at the interval's
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
    // Reaped: no zombie is left behind.
    EXPECT_FALSE(processExists(child.pid()));
    // Answered from the stored end. The child is already collected, so another waitid could not
    // find it.
    EXPECT_TRUE(child.finished(0ms));
}

TEST(ChildProcess, FinishedGivesUpAfterTheInterval) {
    ChildProcess child(script("exec sleep 30"));
    auto start = Clock::now();
    // The poll of the pidfd runs out, then reap(false) looks once more without waiting and finds
    // nothing to collect.
    EXPECT_FALSE(child.finished(200ms));
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(child.termination());
    EXPECT_TRUE(child.stop());
}

// A wait "for ever" must still see the end, not overflow into an expired deadline.
TEST(ChildProcess, HugeIntervalsWaitForTheEnd) {
    ChildProcess child(script("exec sleep 0.2"));
    // after() sees that the interval does not fit between now and the clock's last value and
    // returns that last value. A plain addition would overflow and could land in the past.
    EXPECT_TRUE(child.finished(std::chrono::milliseconds::max()));
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
    ChildProcess other(script("exec sleep 0.2"));
    // A thousand years is about 3.2e16 ms, which fits in milliseconds, but 3.2e22 ns, beyond the
    // 9.2e18 that a 64-bit nanosecond count can hold. This covers intervals that overflow only in
    // the conversion.
    EXPECT_TRUE(other.finished(std::chrono::hours(24 * 365 * 1000)));
    ChildProcess running(script("exec sleep 5"));
    // A negative interval is treated as zero: the deadline is now and the child is looked at once.
    EXPECT_FALSE(running.finished(std::chrono::milliseconds::min()));
    EXPECT_TRUE(running.stop());
    EXPECT_EQ(commandOutput("/bin/echo", {"x"}, {.deadline = std::chrono::milliseconds::max()}), "x\n");
    EXPECT_TRUE(runTool({.path = "/bin/cat", .input = "y", .deadline = std::chrono::milliseconds::max()}).succeeded());
}

struct EndCase {
    const char* name;
    std::string script;
    Termination expected;
};
void PrintTo(const EndCase& c, std::ostream* os) { printCase(c, os); }


class ChildEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEndTest, ReportsHowTheProcessEnded) {
    ChildProcess child(script(GetParam().script));
    ASSERT_TRUE(child.finished(5s));
    // An absent termination is unequal to any Termination, so this also checks that an end was
    // recorded.
    EXPECT_EQ(child.termination(), GetParam().expected);
    EXPECT_FALSE(child.running());
}

// In the last two rows the shell signals itself, and the status is then the signal's number
// instead of an exit status: 9 for SIGKILL, 15 for SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEndTest,
    ::testing::Values(EndCase{"success", "exit 0", {Termination::Reason::exit, 0}},
                      EndCase{"status3", "exit 3", {Termination::Reason::exit, 3}},
                      EndCase{"killed", "kill -9 $$", {Termination::Reason::uncaughtSignal, SIGKILL}},
                      EndCase{"terminated", "kill -TERM $$", {Termination::Reason::uncaughtSignal, SIGTERM}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, StopTerminatesARunningProcess) {
    ChildProcess child(script("exec sleep 10"));
    auto start = Clock::now();
    EXPECT_TRUE(child.stop());
    EXPECT_LT(secondsSince(start), 1.9);  // no kill after the 2-second grace
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
    EXPECT_FALSE(processExists(child.pid()));
}

TEST(ChildProcess, StopKillsAProcessThatIgnoresTerminate) {
    // The empty trap makes the shell ignore SIGTERM, and an ignored signal stays ignored across
    // exec, so the sleep ignores it too. A trap with a command would be reset by the exec and the
    // sleep would end at once.
    ChildProcess child(script("trap '' TERM; exec sleep 30"));
    // Let the trap take hold before the terminate request.
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    EXPECT_TRUE(child.stop());
    double elapsed = secondsSince(start);
    // stop() gives SIGTERM its full 2 s before it sends SIGKILL; anything clearly shorter means
    // the grace was skipped.
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::uncaughtSignal, SIGKILL}));
}

TEST(ChildProcess, StopOnAnEndedProcessSendsNoSignal) {
    ChildProcess child(script("exit 0"));
    // Ended but not yet collected.
    auto zombie = [&] {
        std::string stat = readFile("/proc/" + std::to_string(child.pid()) + "/stat");
        // The state letter follows the program name in parentheses. The name may contain a
        // parenthesis itself, so the last one is looked for, and ") Z " after it marks a zombie.
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
    };
    // Watches /proc instead of calling finished() or running(), since either would collect the
    // child and spoil the state under test.
    for (auto start = Clock::now(); !zombie() && secondsSince(start) < 5.0;) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zombie());
    auto start = Clock::now();
    // The finished(0) at the start of stop() collects the zombie and returns true, so neither
    // signal nor grace period is reached.
    EXPECT_TRUE(child.stop());
    EXPECT_LT(secondsSince(start), 1.5);  // no 2-second grace for what has ended
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
    // And again once collected.
    EXPECT_TRUE(child.stop());
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
}

TEST_P(ChildLaunchWay, LaunchUsesTheCallersSettingsExactly) {
    testing::TempDir dir;
    std::string outPath = dir.file("out");
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    int in = ::open(dir.write("in", "from the file\n").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);

    // Each command shows one setting: pwd the working directory, ONLY the given entry, HOME that
    // nothing of the caller's environment came along, cat the input. "oops" goes to the null
    // device and must be missing from the file.
    ChildLaunch launch = script("pwd; echo \"$ONLY\"; echo \"${HOME-unset}\"; cat; echo oops >&2");
    launch.environment = std::vector<std::string>{"ONLY=one"};
    launch.workingDirectory = dir.path().string();
    launch.input = ChildStream::descriptor(in);
    launch.output = ChildStream::descriptor(out);
    launch.error = ChildStream::nullDevice();
    {
        // The test closes both of its descriptors right after the constructor, before the child is
        // known to have read or written anything, which shows that the child works on its own
        // copies.
        ChildProcess child(way(launch));
        ::close(in);
        ::close(out);
        ASSERT_TRUE(child.finished(5s));
        EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
    }
    // The shell starts without PWD and reports the resolved path, so the expected one is resolved
    // too in case the temporary directory lies behind a symbolic link.
    std::string expectedDir = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(readFile(outPath), expectedDir + "\none\nunset\nfrom the file\n");
}

// A caller's descriptor may sit on another stream's number; each stream still gets its own.
TEST_P(ChildLaunchWay, CallerDescriptorsMayCrossStreamNumbers) {
    testing::TempDir dir;
    std::string outPath = dir.file("out");
    // Keeps the real standard input on a number from 3 up, so it can be put back once the child
    // has its descriptors.
    int saved0 = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved0, 0);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::dup2(out, 0), 0);
    ::close(out);
    int in = ::open(dir.write("in", "crossed\n").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);

    ChildLaunch launch;
    launch.executable = "/bin/cat";
    launch.input = ChildStream::descriptor(in);
    // Used directly, the descriptors would collide: making `in` the child's 0 overwrites the
    // output file there, and copying 0 to 1 would then give cat its input file as output. The
    // private copies above 2, made before any dup2, keep the two apart.
    launch.output = ChildStream::descriptor(0);
    ChildProcess child(way(launch));
    ::dup2(saved0, 0);
    ::close(saved0);
    ::close(in);
    ASSERT_TRUE(child.finished(5s));
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
    EXPECT_EQ(readFile(outPath), "crossed\n");
}

TEST_P(ChildLaunchWay, NullInputReadsAsEmpty) {
    ChildLaunch launch;
    launch.executable = "/bin/cat";
    // Reading the null device gives the end at once, so cat exits with 0; an inherited terminal
    // could keep it waiting.
    launch.input = ChildStream::nullDevice();
    launch.output = ChildStream::nullDevice();
    ChildProcess child(way(launch));
    ASSERT_TRUE(child.finished(5s));
    EXPECT_EQ(child.termination(), (Termination{Termination::Reason::exit, 0}));
}

TEST_P(ChildLaunchWay, DescriptorsWithoutCloseOnExecStayOutOfTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
    ChildProcess child(way(script("exec sleep 5")));
    ::close(fds[1]);
    // Had the child kept a copy of the write end, the read end would not hang up.
    pollfd p{fds[0], POLLIN, 0};
    // With a timeout of 0 the hang-up must already be visible, so the child's copy has to be gone
    // by the time the constructor returns.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    ::close(fds[0]);
    EXPECT_TRUE(child.stop());
}

TEST_P(ChildLaunchWay, ChildHasEmptySignalMaskAndDefaultSigpipe) {
    testing::TempDir dir;
    std::string outPath = dir.file("status");
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ChildLaunch launch;
    launch.executable = "/bin/cat";
    launch.arguments = {"/proc/self/status"};
    launch.output = ChildStream::descriptor(out);
    // Declared outside the inner scope so that the child outlives CallerSignals, which can be
    // built only at the moment of launch.
    std::optional<ChildProcess> child;
    {
        CallerSignals dirty({SIGUSR1});
        // An error is swallowed here so that `out` is still closed and the signals are restored;
        // the empty optional then fails the assertion below.
        try {
            child.emplace(way(launch));
        } catch (...) {
        }
    }
    ::close(out);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->finished(5s));

    std::string status = readFile(outPath);
    EXPECT_EQ(statusMask(status, "SigBlk"), 0u);
    EXPECT_EQ(statusMask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
}

// A child that ends with its launcher gets SIGTERM once the launching thread is gone (the whole
// process dying ends every thread); any other child runs on.
TEST_P(ChildLaunchWay, OnlyAChildThatEndsWithItsLauncherEndsWhenTheLaunchingThreadDoes) {
    std::unique_ptr<ChildProcess> child;
    // The join makes sure the launching thread is gone before the child is looked at.
    std::thread([&] { child = std::make_unique<ChildProcess>(way(script("exec sleep 20"))); }).join();
    ASSERT_TRUE(child);
    if (GetParam()) {
        ASSERT_TRUE(child->finished(5s));
        EXPECT_EQ(child->termination(), (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
    } else {
        EXPECT_FALSE(child->finished(300ms));
        EXPECT_TRUE(child->stop());
    }
}

// As the service launches its engines once the kill switch has switched its effective group.
TEST(ChildProcess, AChildOfAnotherEffectiveGroupStillEndsWithItsLauncher) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root";
    const gid_t group = 41'000'017;
    ASSERT_EQ(::setegid(group), 0);
    std::unique_ptr<ChildProcess> child;
    std::string ids;
    std::thread([&] {
        ChildLaunch launch = script("grep '^Gid:' /proc/self/status; exec sleep 20");
        testing::TempDir dir;
        int out = ::open(dir.file("ids").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        launch.output = ChildStream::descriptor(out);
        launch.endsWithLauncher = true;
        try {
            child = std::make_unique<ChildProcess>(launch);
        } catch (...) {
        }
        ::close(out);
        // The launching thread stays alive until the child's line is in the file. The file is read
        // here because `dir` goes out of scope with this thread.
        for (auto start = Clock::now(); readFile(dir.file("ids")).empty() && secondsSince(start) < 5.0;)
            std::this_thread::sleep_for(10ms);
        ids = readFile(dir.file("ids"));
    }).join();
    // Restored before the checks that follow, so a failing one cannot leave later tests in the
    // other group.
    ASSERT_EQ(::setegid(0), 0);
    ASSERT_TRUE(child);
    EXPECT_EQ(ids, "Gid:\t41000017\t41000017\t41000017\t41000017\n");
    ASSERT_TRUE(child->finished(5s)) << "the child outlived its launcher";
    EXPECT_EQ(child->termination(), (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
}

TEST(ChildProcess, LifeLeavesNoDescriptorsOpen) {
    // The runs below go through the different ways descriptors are released: after finished(), by
    // a destructor that may find the child still running, and by both one-shot runners with their
    // pipes.
    std::size_t before = openDescriptors();
    {
        ChildProcess child(script("exit 0"));
        EXPECT_TRUE(child.finished(5s));
    }
    { ChildProcess child(script("exit 0")); }
    EXPECT_EQ(commandOutput(sh, {"-c", "echo x"}), "x\n");
    EXPECT_EQ(runTool({.path = sh, .arguments = {"-c", "cat"}, .input = "x"}).output, "x");
    // A child dropped while still running keeps its pidfd until the background reaper sees it end.
    for (auto start = Clock::now(); openDescriptors() != before && secondsSince(start) < 2.0;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ChildProcess, DroppingDoesNotStopTheProcessAndItIsReapedLater) {
    pid_t pid;
    {
        // Five seconds outlast the checks but let the process end by itself if the test fails
        // before its SIGKILL.
        ChildProcess child(script("exec sleep 5"));
        pid = child.pid();
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    ASSERT_GE(pidfd, 0) << "process gone after drop";
    // Signal 0 delivers nothing; it only asks whether the process can still be signalled.
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0u), 0);
    // Sent through the test's own pidfd, because the ChildProcess is gone. Its destructor handed
    // the other pidfd to a background thread, whose waitid now returns and collects the child.
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u), 0);
    ::close(pidfd);
    auto start = Clock::now();
    while (processExists(pid) && secondsSince(start) < 2.0) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processExists(pid)) << "left as a zombie";
}

// --- runTool ---

TEST(RunTool, MergesOutputAndErrorAndReportsTheStatus) {
    ToolResult result = runTool({.path = sh, .arguments = {"-c", "echo out; echo err >&2; echo more; exit 4"}});
    // Both streams are copies of one pipe's write end, so the lines arrive in the order they were
    // written. Separate pipes would lose that order.
    EXPECT_EQ(result.output, "out\nerr\nmore\n");
    EXPECT_EQ(result.termination, (Termination{Termination::Reason::exit, 4}));
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
}

TEST(RunTool, EnvironmentIsExactlyTheGivenOne) {
    ToolResult result = runTool({.path = "/usr/bin/env",
                                 .arguments = {},
                                 .environment = {"LC_ALL=C", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"}});
    EXPECT_TRUE(result.succeeded());
    // env prints its whole environment, so one inherited variable would show up as an extra line.
    EXPECT_EQ(result.output, "LC_ALL=C\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n");
}

TEST(RunTool, InputEndsWithEndOfFile) {
    // cat only ends when no one holds the input pipe's write end any more, the child included.
    auto start = Clock::now();
    ToolResult result = runTool({.path = "/bin/cat", .input = "abc", .deadline = 30s});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "abc");
    EXPECT_LT(secondsSince(start), 10.0);  // at the end of the input, not at the deadline

    // Without input runTool closes the write end before its loop starts, so cat sees the end at
    // its first read.
    result = runTool({.path = "/bin/cat", .deadline = 5s});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "");
}

TEST(RunTool, LargeInputAndOutputAtOnceDoNotStall) {
    std::string input;
    input.reserve(3 << 20);
    // Multiples of a number give a different line each time, so a lost, repeated or swapped piece
    // would show in the comparison; a run of equal characters would hide a swap.
    for (std::size_t i = 0; input.size() < (3u << 20); ++i) input += std::to_string(i * 7919) + '\n';
    // Output and error both echo the input: twice as much comes back as goes in.
    ToolResult result = runTool({.path = sh,
                                 .arguments = {"-c", "tee /dev/stderr"},
                                 .input = input,
                                 .environment = {"PATH=/bin:/usr/bin"},
                                 .deadline = 20s});
    ASSERT_TRUE(result.succeeded()) << result.output.size();
    // tee's two copies may interleave anywhere, so only the length can be compared; the cat run
    // below checks the content. The 6 MiB or so stay below the default maxOutput of 16 MiB.
    EXPECT_EQ(result.output.size(), 2 * input.size());

    result = runTool({.path = "/bin/cat", .input = input, .deadline = 20s});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, input);
}

TEST(RunTool, DeadlineStopsTheTool) {
    auto start = Clock::now();
    ToolResult result = runTool({.path = sh, .arguments = {"-c", "echo started; exec sleep 30"}, .deadline = 300ms});
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    // exec put the sleep in the shell's place, so SIGTERM reaches it directly and SIGKILL is not
    // needed.
    EXPECT_EQ(result.termination, (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
    // Unlike commandOutput, runTool keeps what arrived before the deadline.
    EXPECT_EQ(result.output, "started\n");
}

TEST(RunTool, EndlessOutputIsCutAtTheCapAndStopsTheTool) {
    // yes writes two-byte lines, so an odd cap must fall inside one and the last chunk has to be
    // cut. If the first read fills the buffer with 65,536 bytes, 34,465 are left, and only that
    // many of the following bytes are kept.
    ToolResult result = runTool({.path = "/usr/bin/yes", .deadline = 20s, .maxOutput = 100'001});
    EXPECT_TRUE(result.outputTooLarge);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.termination, (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
    ASSERT_EQ(result.output.size(), 100'001u);
    EXPECT_EQ(result.output.substr(0, 6), "y\ny\ny\n");

    // Exactly maxOutput bytes are not too many: 4 > 4 is false, and the next read finds the end
    // while the room left is 0.
    result = runTool({.path = sh, .arguments = {"-c", "printf 1234"}, .maxOutput = 4});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "1234");
}

TEST(RunTool, MissingExecutableThrows) {
    testing::TempDir dir;
    try {
        // The cast satisfies [[nodiscard]]; there is no result to look at, since the constructor
        // inside runTool throws.
        static_cast<void>(runTool({.path = dir.file("absent"), .input = "x"}));
        FAIL() << "ran";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(RunTool, ToolThatLeavesItsInputUnreadThrowsWithoutKillingUs) {
    // More than a pipe holds, so the writes outlive the tool.
    std::string input(1 << 20, 'x');
    try {
        static_cast<void>(runTool({.path = "/bin/true", .input = input, .deadline = 5s}));
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // Once the tool has exited no read end is open, since runTool closed its own after the
        // launch, so the next write fails with EPIPE. That reaches the caller as an exception,
        // after child.stop() has collected the tool.
        EXPECT_EQ(e.code(), std::errc::broken_pipe);
    }
    // SIGPIPE neither killed us nor stays pending.
    sigset_t pending;
    // The failed write raised SIGPIPE while SigpipeHeld blocked it, and its destructor takes the
    // signal off before restoring the mask. Left pending, it would be delivered on unblocking and
    // by default end the test program.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// --- Fed children ----------------------------------------------------------------------------------

ChildLaunch shell(const std::string& script) {
    // Filled by position, so it depends on the order of ChildLaunch's members. The inherited input
    // is only a filler that launchFed replaces with its pipe. PATH is given because the scripts
    // call cat and sleep by name.
    return ChildLaunch{"/bin/sh", {"-c", script}, std::vector<std::string>{"PATH=/usr/bin:/bin"}, std::nullopt,
                       ChildStream::inherit(), ChildStream::nullDevice(), ChildStream::nullDevice()};
}

TEST(LaunchFed, TheWholeInputArrivesAndItsEndIsSeen) {
    testing::TempDir dir;
    // Far beyond a pipe's buffer, so the writer must wait for the reader.
    const std::string input(1 << 20, 'x');
    auto fed = launchFed(shell("cat > " + dir.file("got")), input, std::chrono::seconds(10));
    EXPECT_TRUE(fed.fed);
    // fed means that the pipe took every byte, not that cat has written them: the last part may
    // still be in the pipe. The file is complete only once the child has ended.
    ASSERT_TRUE(fed.process->finished(std::chrono::seconds(10)));
    EXPECT_EQ(fed.process->termination(), (Termination{Termination::Reason::exit, 0}));
    std::ifstream in(dir.file("got"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, input);
}

TEST(LaunchFed, ChildThatNeverReadsIsNotWaitedForPastTheDeadline) {
    const auto began = std::chrono::steady_clock::now();
    // The pipe fills, the child does not drain it, and the poll for room runs out after 300 ms.
    // launchFed then returns with fed false and the child still running.
    auto fed = launchFed(shell("sleep 30"), std::string(1 << 20, 'x'), std::chrono::milliseconds(300));
    EXPECT_FALSE(fed.fed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ASSERT_TRUE(fed.process);
    // launchFed does not stop a child it could not feed, so that is left to its caller, here the
    // test.
    EXPECT_TRUE(fed.process->stop());
}

TEST(LaunchFed, ChildThatEndsWithoutReadingTakesNothing) {
    // The write to a pipe without a reader fails, and launchFed reports it as fed false, where
    // runTool would throw. The caller still gets the process and can ask how it ended.
    auto fed = launchFed(shell("exit 0"), std::string(1 << 20, 'x'), std::chrono::seconds(10));
    EXPECT_FALSE(fed.fed);
    EXPECT_TRUE(fed.process->finished(std::chrono::seconds(5)));
}

TEST(LaunchFed, MissingProgramThrowsAndStartsNothing) {
    auto launch = shell("");
    launch.executable = "/nonexistent/program";
    // The child is made before launchFed's try block, which swallows system errors from feeding,
    // so a launch error still reaches the caller.
    EXPECT_THROW(launchFed(launch, "x", std::chrono::seconds(1)), std::system_error);
}

}  // namespace
}  // namespace velmor
