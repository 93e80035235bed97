/*
 * Checks that each Mode and its text convert both ways, bare and as JSON, and that near misses are
 * refused.
 */
#include "Records/Mode.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

struct ModeRaw {
    Mode mode;
    const char* raw;
};

class ModeRawValue : public ::testing::TestWithParam<ModeRaw> {};

TEST_P(ModeRawValue, CodesAsItsRawText) {
    auto [mode, raw] = GetParam();
    // One side is a string_view, so this compares characters, not pointers.
    EXPECT_EQ(rawValue(mode), raw);
    EXPECT_EQ(parseMode(raw), mode);
    EXPECT_EQ(json::write(toJson(mode)), "\"" + std::string(raw) + "\"");
    EXPECT_EQ(modeFromJson(json::parse("\"" + std::string(raw) + "\"")), mode);
}

// The rows are written by hand: a new Mode stays untested until it gets one.
INSTANTIATE_TEST_SUITE_P(AllCases, ModeRawValue,
                         ::testing::Values(ModeRaw{Mode::stopped, "stopped"}, ModeRaw{Mode::vpn, "vpn"},
                                           ModeRaw{Mode::proxy, "proxy"}, ModeRaw{Mode::gateway, "gateway"},
                                           ModeRaw{Mode::paused, "paused"},
                                           ModeRaw{Mode::unavailable, "unavailable"}));

TEST(Mode, OtherTextsNameNoCase) {
    for (auto text : {"VPN", "Stopped", "stopped ", "", "off"}) {
        EXPECT_FALSE(parseMode(text)) << text;
        // The value is a JSON string here, so the refusal comes from its text; the two checks
        // after the loop refuse by type.
        EXPECT_THROW(modeFromJson(json::Value(text)), json::DecodeError) << text;
    }
    EXPECT_THROW(modeFromJson(json::parse("1")), json::DecodeError);
    EXPECT_THROW(modeFromJson(json::parse("null")), json::DecodeError);
}

}  // namespace
}  // namespace velmor
