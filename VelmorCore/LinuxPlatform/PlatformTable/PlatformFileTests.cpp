/*
 * Checks the platform file's loader and the console user lookup against files written to temporary
 * folders with chosen modes. Tests that need a root-owned file skip themselves for other users,
 * since a file they write belongs to whoever runs them. The refusal and console cases are tables
 * of name, content and mode, each run through one parameterised body, and the console tests point
 * the lookup at their file through a PlatformOverride.
 */
#include "LinuxPlatform/PlatformTable/PlatformFile.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "LinuxPlatform/Peers/ConsoleUser.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

TEST(PlatformFile, ReplacesTheNamedFieldsOnly) {
    testing::TempDir dir;
    auto path = dir.write("platform.json",
                          R"({"pfctl": "/x/pfctl", "serviceSocket": "/x/control", "physicalInterfaces": ["veth"]})");
    if (::geteuid() != 0) GTEST_SKIP() << "the file must belong to root";
    auto table = platformFromFile(path);
    EXPECT_EQ(table.pfctl, "/x/pfctl");
    EXPECT_EQ(table.serviceSocket, "/x/control");
    EXPECT_EQ(table.physicalInterfaces, std::vector<std::string>{"veth"});
    // A field the file does not name keeps the value of the base table, here the defaults.
    EXPECT_EQ(table.protectionRecord, Platform::defaults().protectionRecord);
}

struct RefusedCase {
    const char* name;
    std::string content;
    unsigned mode;
};

class PlatformFileRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PlatformFileRefuses, WithAnError) {
    if (::geteuid() != 0) GTEST_SKIP() << "the file must belong to root";
    testing::TempDir dir;
    auto path = dir.write("platform.json", GetParam().content, GetParam().mode);
    EXPECT_THROW(platformFromFile(path), std::runtime_error);
}

// The first two files hold a valid member and are refused for their mode alone: 0664 sets the
// group's write bit, 0646 that of others. The remaining four pass that check with 0644 and fail
// while their content is parsed or applied.
INSTANTIATE_TEST_SUITE_P(Cases, PlatformFileRefuses,
                         ::testing::Values(RefusedCase{"GroupWritable", R"({"pfctl": "/x"})", 0664},
                                           RefusedCase{"OthersWritable", R"({"pfctl": "/x"})", 0646},
                                           RefusedCase{"UnknownField", R"({"pfctlx": "/x"})", 0644},
                                           RefusedCase{"WrongType", R"({"pfctl": 3})", 0644},
                                           RefusedCase{"NotAnObject", R"(["pfctl"])", 0644},
                                           RefusedCase{"NotJson", "pfctl=/x", 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

// No root check is needed here: the link is refused for its type and the absent file because lstat
// fails, whoever runs the test.
TEST(PlatformFile, ALinkInItsPlaceIsNotHonoured) {
    testing::TempDir dir;
    auto target = dir.write("platform.json", "{}");
    std::filesystem::create_symlink(target, dir.file("link.json"));
    EXPECT_FALSE(rootOwnedFile(dir.file("link.json")));
    EXPECT_THROW(platformFromFile(dir.file("link.json")), std::runtime_error);
    EXPECT_THROW(platformFromFile(dir.file("absent.json")), std::runtime_error);
}

struct ConsoleCase {
    const char* name;
    std::string content;
    unsigned mode;
    std::uint32_t uid;
};

class ConsoleUserFile : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleUserFile, IsHonouredOnlyWhenOnlyRootCanWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the file must belong to root";
    testing::TempDir dir;
    auto table = Platform::defaults();
    table.consoleUserFile = dir.write("console-user", GetParam().content, GetParam().mode);
    // The override has to be in place before consoleUser is called, since the call itself takes no
    // path.
    PlatformOverride override(table);
    EXPECT_EQ(consoleUser(), GetParam().uid);
}

// 4294967296 is 2^32, one more than 32 bits can hold; cut to 32 bits it would read as 0, which is
// root. The Uid and Root cases together show that the line break after the number is optional.
INSTANTIATE_TEST_SUITE_P(Cases, ConsoleUserFile,
                         ::testing::Values(ConsoleCase{"Uid", "4242\n", 0644, 4242},
                                           ConsoleCase{"Root", "0", 0600, 0},
                                           ConsoleCase{"GroupWritable", "4242\n", 0664, noConsoleUser},
                                           ConsoleCase{"OthersWritable", "4242\n", 0666, noConsoleUser},
                                           ConsoleCase{"NotANumber", "alice\n", 0644, noConsoleUser},
                                           ConsoleCase{"TooLarge", "4294967296\n", 0644, noConsoleUser},
                                           ConsoleCase{"Empty", "", 0644, noConsoleUser}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleUser, AMissingFileMatchesNobody) {
    testing::TempDir dir;
    auto table = Platform::defaults();
    // Nothing is written at this path, so the test runs for any user.
    table.consoleUserFile = dir.file("absent");
    PlatformOverride override(table);
    EXPECT_EQ(consoleUser(), noConsoleUser);
}

}  // namespace
}  // namespace velmor
