/*
 * Checks the range and spread of drawn ids, the refusal of unusable ones, and a real switch. The
 * switch changes the whole process, so it happens in a forked child that reports through its exit
 * status.
 */
#include "Protection/TunnelGroup.h"

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

TEST(TunnelGroup, DrawsWithinTheRange) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 500; ++i) {
        auto group = TunnelGroup::draw();
        EXPECT_GE(group, 1'000'000u);
        EXPECT_LE(group, 90'000'000u);
        seen.insert(group);
    }
    // Among 89,000,001 ids, 500 draws almost never repeat; the slack of a few keeps a chance
    // repeat from failing the test.
    EXPECT_GT(seen.size(), 490u);
}

class RefusedGroup : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RefusedGroup, IsAnEnableFailure) {
    try {
        TunnelGroup::adopt(GetParam());
        FAIL() << "adopted " << GetParam();
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::filterEnable);
    }
}

// An existing group (root's), and ids outside the drawn range.
INSTANTIATE_TEST_SUITE_P(Ids, RefusedGroup, ::testing::Values(0u, 999'999u, 90'000'001u));

TEST(TunnelGroup, AdoptSwitchesTheEffectiveGroup) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root";
    auto group = TunnelGroup::draw();
    // In a child, so the test process keeps its own group.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child must leave through _exit on every path, or it would go on running the parent's
        // tests. Status 2 means adopt threw, 3 that the ids are wrong: the effective group must
        // change while the real one stays 0.
        try {
            TunnelGroup::adopt(group);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(::getegid() == static_cast<gid_t>(group) && ::getgid() == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmor
