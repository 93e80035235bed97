/*
 * Runs the real PfctlRunner against small shell scripts that stand in for pfctl through a platform
 * override. The tests check what reaches the child, what comes back, and how a failed, hung or
 * unstartable program is reported.
 */
#include "Protection/PfctlRunner.h"

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Protection/PacketFilter.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

const std::string A(PacketFilter::anchor);

class PfctlRunnerTest : public ::testing::Test {
protected:
    // Points the platform's pfctl at a shell script with this body.
    void script(const std::string& body) {
        // Starts from a copy of the current platform table, so only the pfctl path changes.
        Platform p = platform();
        p.pfctl = dir.write("pfctl", "#!/bin/sh\n" + body + "\n", 0755);
        override.emplace(p);
    }

    testing::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the override ends while the script
    // still exists.
    std::optional<PlatformOverride> override;
};

TEST_F(PfctlRunnerTest, EnvironmentIsExactlyTheFixedOne) {
    // env itself as pfctl: a shell would add variables of its own.
    Platform p = platform();
    p.pfctl = "/usr/bin/env";
    PlatformOverride o(p);
    EXPECT_EQ(PfctlRunner{}({}, std::nullopt), "LC_ALL=C\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n");
}

TEST_F(PfctlRunnerTest, PassesArgumentsAndInputAndMergesOutput) {
    script("echo \"$@\"; cat; echo to-errors >&2");
    EXPECT_EQ(PfctlRunner{}({"-a", A, "-f", "-"}, "pass\n"), "-a " + A + " -f -\npass\nto-errors\n");
}

TEST_F(PfctlRunnerTest, LargeInputAndOutputDoNotStall) {
    // Echoing everything back fills both pipes long before the input is written.
    script("cat; cat /dev/null >&2");
    // 4 << 20 is 4194304 bytes, far beyond what a pipe holds, so writing all the input before
    // reading any output would deadlock.
    std::string big(4 << 20, 'x');
    EXPECT_EQ(PfctlRunner{}({"-n", "-a", A, "-f", "-"}, big).size(), big.size());
}

TEST_F(PfctlRunnerTest, RepairsInvalidUtf8) {
    script("printf 'a\\377b'");
    // Octal 377 is the byte 0xFF, which is never valid in UTF-8 and becomes U+FFFD, the bytes EF
    // BF BD. The literal is split because b would otherwise be read as another hex digit.
    EXPECT_EQ(PfctlRunner{}({"-s", "info"}, std::nullopt), "a\xEF\xBF\xBD" "b");
}

struct Mapping {
    std::vector<std::string> arguments;
    Failure failure;
};

class FailedRun : public PfctlRunnerTest, public ::testing::WithParamInterface<Mapping> {};

TEST_P(FailedRun, MapsByArguments) {
    // Input is drained before the exit, so the run ends with status 1 and not with an error from
    // writing to a closed pipe.
    script("cat >/dev/null; echo refused; exit 1");
    std::optional<std::string> input;
    // A final - tells pfctl to read rules from standard input, so only those cases supply text.
    if (GetParam().arguments.back() == "-") input = "text";
    try {
        PfctlRunner{}(GetParam().arguments, input);
        FAIL() << "succeeded";
    } catch (Failure f) {
        EXPECT_EQ(f, GetParam().failure) << message(f);
    }
    EXPECT_EQ(pfctlFailure(GetParam().arguments), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FailedRun,
    ::testing::Values(Mapping{{"-sr"}, Failure::filterRead}, Mapping{{"-a", A, "-sr"}, Failure::filterRead},
                      Mapping{{"-s", "info"}, Failure::filterRead}, Mapping{{"-E"}, Failure::filterEnable},
                      Mapping{{"-X", "12"}, Failure::filterRemove},
                      Mapping{{"-a", A, "-F", "rules"}, Failure::filterRemove},
                      Mapping{{"-n", "-a", A, "-f", "-"}, Failure::filterRules},
                      Mapping{{"-a", A, "-f", "-"}, Failure::filterRules}));

TEST_F(PfctlRunnerTest, HungPfctlIsStoppedAtTheDeadline) {
    // With exec the sleep replaces the shell, leaving no separate child that could outlive the
    // stop and hold the output open.
    script("exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    try {
        PfctlRunner{std::chrono::milliseconds(300)}({"-E"}, std::nullopt);
        FAIL() << "succeeded";
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::filterEnable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the script sleeps 30
}

TEST_F(PfctlRunnerTest, MissingProgramIsASystemError) {
    Platform p = platform();
    // Nothing is created at this path, so the launch itself fails, which must not be reported as a
    // Failure.
    p.pfctl = dir.file("absent");
    PlatformOverride o(p);
    EXPECT_THROW(PfctlRunner{}({"-sr"}, std::nullopt), std::system_error);
}

}  // namespace
}  // namespace velmor
