/*
 * Runs LaunchOptions::parse over a table of command lines and compares both flags and the derived
 * downloadOnConnect() with each row. The rows cover each option alone, both together, and near
 * misses that must leave everything off.
 */
#include "Model/LaunchOptions.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

struct LaunchRow {
    std::string name;
    QStringList arguments;
    // Expected results; downloadOnConnect is spelled out rather than computed here, so the test
    // doesn't repeat the rule it checks.
    bool connect, updateRules, downloadOnConnect;
};

class LaunchOptionsParse : public ::testing::TestWithParam<LaunchRow> {};

TEST_P(LaunchOptionsParse, TakesOnlyWholeArguments) {
    auto options = LaunchOptions::parse(GetParam().arguments);
    EXPECT_EQ(options.connect, GetParam().connect);
    EXPECT_EQ(options.updateRules, GetParam().updateRules);
    EXPECT_EQ(options.downloadOnConnect(), GetParam().downloadOnConnect);
}

// The lists start with the program name, which parse() searches like any other argument. Row names
// become test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, LaunchOptionsParse,
    ::testing::Values(LaunchRow{"Nothing", {"velmor-connect"}, false, false, false},
                      LaunchRow{"Connect", {"velmor-connect", "--connect"}, true, false, false},
                      LaunchRow{"UpdateRules", {"velmor-connect", "--update-rules"}, false, true, false},
                      LaunchRow{"Both", {"velmor-connect", "--update-rules", "--connect"}, true, true, true},
                      LaunchRow{"WithValues", {"velmor-connect", "--connect=1", "--update-rules=yes"}, false, false,
                                false},
                      LaunchRow{"OtherCase", {"velmor-connect", "--Connect", "--UPDATE-RULES"}, false, false, false},
                      LaunchRow{"Prefixes", {"velmor-connect", "--connec", "--update"}, false, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor
