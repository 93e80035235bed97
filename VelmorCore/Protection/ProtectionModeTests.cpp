/*
 * Pins the mode texts in both directions, since they are what stored or sent JSON contains, and
 * the strictness of decoding. Each mode is written and read back, then near misses are tried.
 */
#include "Protection/ProtectionMode.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(ProtectionMode, AllCasesInListOrderWithTheirRawTexts) {
    ASSERT_EQ(allProtectionModes.size(), 3u);
    EXPECT_EQ(allProtectionModes[0], ProtectionMode::smart);
    EXPECT_EQ(allProtectionModes[1], ProtectionMode::strict);
    EXPECT_EQ(allProtectionModes[2], ProtectionMode::off);
    for (auto [mode, raw] : {std::pair{ProtectionMode::smart, "smart"}, std::pair{ProtectionMode::strict, "strict"},
                             std::pair{ProtectionMode::off, "off"}}) {
        EXPECT_EQ(rawValue(mode), raw);
        EXPECT_EQ(json::write(toJson(mode)), "\"" + std::string(raw) + "\"");
        EXPECT_EQ(protectionModeFromJson(json::Value(raw)), mode);
    }
}

TEST(ProtectionMode, DecodingNeedsAnExactRawText) {
    // Wrong case, a trailing space and empty text are refused alike: nothing is trimmed or folded.
    for (auto text : {"Smart", "STRICT", "smart ", "", "none"}) {
        EXPECT_FALSE(parseProtectionMode(text)) << text;
        EXPECT_THROW(protectionModeFromJson(json::Value(text)), json::DecodeError) << text;
    }
    // 0 is the numeric value of smart, yet a number is not accepted in place of the text.
    EXPECT_THROW(protectionModeFromJson(json::parse("0")), json::DecodeError);
}

}  // namespace
}  // namespace velmor
