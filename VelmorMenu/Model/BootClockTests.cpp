#include "Model/BootClock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// How far the boot clock runs ahead of the steady clock in this process.
std::chrono::nanoseconds lead() {
    return BootClock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
}

// The same in a time namespace whose boot time is set `offset` ahead, as after that long a
// suspend; none when such a namespace cannot be made. Only calls that are safe after a fork run
// in the children.
std::optional<std::chrono::nanoseconds> leadAfterSuspend(std::chrono::seconds offset) {
    int pipe[2];
    if (::pipe(pipe) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        if (::unshare(CLONE_NEWTIME) != 0) ::_exit(2);
        int offsets = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        char line[64];
        int length = std::snprintf(line, sizeof line, "boottime %lld 0", static_cast<long long>(offset.count()));
        if (offsets < 0 || ::write(offsets, line, length) != length) ::_exit(3);
        ::close(offsets);
        // The namespace takes in the children made from now on.
        pid_t inside = ::fork();
        if (inside == 0) {
            std::int64_t value = lead().count();
            ::_exit(::write(pipe[1], &value, sizeof value) == sizeof value ? 0 : 4);
        }
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    ::close(pipe[1]);
    std::int64_t value = 0;
    bool got = ::read(pipe[0], &value, sizeof value) == sizeof value;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::chrono::nanoseconds(value);
}

TEST(BootClock, CountsTheTimeTheMachineSpentSuspended) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "a time namespace needs root";
    auto here = lead();
    auto suspended = leadAfterSuspend(std::chrono::hours(24));
    ASSERT_TRUE(suspended) << "no time namespace";
    EXPECT_GE(*suspended - here, std::chrono::hours(24) - 1s);
    EXPECT_LE(*suspended - here, std::chrono::hours(24) + 1s);
}

}  // namespace
}  // namespace velmor
