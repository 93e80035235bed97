/*
 * Runs the parser over a table of argument lists and effective users, and checks which alternative
 * comes back. For the two alternatives that carry a value, it checks that value too.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

enum class Expect { disable, install, serve, refuse };

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    // The effective uid: 0 is root, 1000 an ordinary user.
    std::uint32_t user;
    Expect expect;
};

// Forty hex digits in both cases, the one length the table expects to be served.
const std::string hash = "0123456789abcdefABCDEF0123456789abcdef01";

class CommandLineTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTable, Parses) {
    const auto& c = GetParam();
    auto command = CommandLine::parse(c.arguments, c.user);
    switch (c.expect) {
    case Expect::disable: EXPECT_TRUE(std::holds_alternative<CommandLine::DisableProtection>(command)); break;
    case Expect::install:
        // ASSERT leaves the test here on a wrong alternative, so the std::get below cannot throw.
        ASSERT_TRUE(std::holds_alternative<CommandLine::InstallRules>(command));
        EXPECT_EQ(std::get<CommandLine::InstallRules>(command).archive, "/x/rules.zip");
        break;
    case Expect::refuse: EXPECT_TRUE(std::holds_alternative<CommandLine::Refuse>(command)); break;
    case Expect::serve:
        ASSERT_TRUE(std::holds_alternative<CommandLine::Serve>(command));
        // The digits stay as given, either case.
        EXPECT_EQ(std::get<CommandLine::Serve>(command).requirement, "cdhash H\"" + hash + "\"");
        break;
    }
}

// The cases with uid 1000 repeat argument lists that root gets accepted, so the user alone
// explains the refusal. The malformed hashes each differ from the good one in one respect:
// substr(1) leaves 39 digits, an added 0 makes 41, and a leading g keeps the length at 40 with one
// wrong digit. A lone --install-rules passes the size check and is refused only because it is no
// hash. The names become part of the test names, where GoogleTest wants them unique and without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    ::testing::Values(CommandCase{"RootWithHash", {hash}, 0, Expect::serve},
                      CommandCase{"RootDisabling", {"--disable-protection"}, 0, Expect::disable},
                      CommandCase{"UserWithHash", {hash}, 1000, Expect::refuse},
                      CommandCase{"UserDisabling", {"--disable-protection"}, 1000, Expect::refuse},
                      CommandCase{"NoArgument", {}, 0, Expect::refuse},
                      CommandCase{"TwoHashes", {hash, hash}, 0, Expect::refuse},
                      CommandCase{"DisablingWithMore", {"--disable-protection", hash}, 0, Expect::refuse},
                      CommandCase{"HashThenDisabling", {hash, "--disable-protection"}, 0, Expect::refuse},
                      CommandCase{"ThirtyNineDigits", {hash.substr(1)}, 0, Expect::refuse},
                      CommandCase{"FortyOneDigits", {hash + "0"}, 0, Expect::refuse},
                      CommandCase{"NonHexDigit", {"g" + hash.substr(1)}, 0, Expect::refuse},
                      CommandCase{"Empty", {""}, 0, Expect::refuse},
                      CommandCase{"RootInstallingRules", {"--install-rules", "/x/rules.zip"}, 0, Expect::install},
                      CommandCase{"UserInstallingRules", {"--install-rules", "/x/rules.zip"}, 1000, Expect::refuse},
                      CommandCase{"InstallingRulesWithoutFile", {"--install-rules"}, 0, Expect::refuse},
                      CommandCase{"InstallingRulesFromEmptyPath", {"--install-rules", ""}, 0, Expect::refuse},
                      CommandCase{"InstallingRulesWithMore", {"--install-rules", "/x/rules.zip", hash}, 0, Expect::refuse},
                      CommandCase{"HashThenInstallingRules", {hash, "--install-rules"}, 0, Expect::refuse}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor
