/*
 * Checks the text helpers on small inputs: line splitting, trimming, words, hexadecimal digits,
 * UUIDs and percent escapes. One table runs each text through all three line-break rules, so their
 * differences stand side by side. The splitters return views into their input, so the texts must
 * outlive the comparison; expected pieces are views of string literals, which last for the whole
 * run.
 */
#include "Support/Text.h"

#include <gtest/gtest.h>

namespace velmor::text {
namespace {

using Lines = std::vector<std::string_view>;

struct LineCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    std::string text;
    Lines lineFeed;
    Lines eachBreak;
    Lines crLfOnce;
};

class LineSplitting : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSplitting, FollowsEachRule) {
    const auto& c = GetParam();
    EXPECT_EQ(lines(c.text, LineBreaks::lineFeed), c.lineFeed);
    EXPECT_EQ(lines(c.text, LineBreaks::eachUnicodeBreak), c.eachBreak);
    EXPECT_EQ(lines(c.text, LineBreaks::unicodeBreaksCrLfOnce), c.crLfOnce);
}

// In "a\r\r\nb" the each-break rule sees three breaks and gives two empty lines; with CR LF as one
// break there are two, and one empty line. U+2027 shares its first two bytes with the separators
// and must not split. Literals are cut before "b" and "c" because a hexadecimal escape would
// otherwise swallow those letters as digits.
INSTANTIATE_TEST_SUITE_P(
    Text, LineSplitting,
    ::testing::Values(LineCase{"Empty", "", {""}, {""}, {""}},
                      LineCase{"TrailingLineFeed", "a\nb\n", {"a", "b", ""}, {"a", "b", ""}, {"a", "b", ""}},
                      LineCase{"CrLf", "a\r\nb", {"a\r", "b"}, {"a", "", "b"}, {"a", "b"}},
                      LineCase{"LoneCr", "a\rb", {"a\rb"}, {"a", "b"}, {"a", "b"}},
                      LineCase{"CrCrLf", "a\r\r\nb", {"a\r\r", "b"}, {"a", "", "", "b"}, {"a", "", "b"}},
                      LineCase{"VerticalTabAndFormFeed", "a\vb\fc", {"a\vb\fc"}, {"a", "b", "c"}, {"a", "b", "c"}},
                      LineCase{"NextLine", "a\xC2\x85" "b", {"a\xC2\x85" "b"}, {"a", "b"}, {"a", "b"}},
                      LineCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c",
                               {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
                      LineCase{"OtherThreeByteScalar", "a\xE2\x80\xA7" "b", {"a\xE2\x80\xA7" "b"},
                               {"a\xE2\x80\xA7" "b"}, {"a\xE2\x80\xA7" "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, TrimsLineBreaksAtBothEndsOnly) {
    EXPECT_EQ(trimLineBreaks("\r\n\xE2\x80\xA8" "a\nb\xC2\x85\r\n", LineBreaks::eachUnicodeBreak), "a\nb");
    // Under the LF rule the CR is ordinary text, so trimming stops at it.
    EXPECT_EQ(trimLineBreaks("\n\na\r\n", LineBreaks::lineFeed), "a\r");
    EXPECT_EQ(trimLineBreaks("\n\r\n", LineBreaks::unicodeBreaksCrLfOnce), "");
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    EXPECT_EQ(trimBlanks(" \t"), "");
}

TEST(Text, SplitsAtSeparatorsKeepingEmptyPiecesAndIntoWords) {
    // A separator at the end yields a last empty piece, and an empty text yields one empty piece;
    // words() yields none for blank text.
    EXPECT_EQ(split("a\t\tb\t", '\t'), (Lines{"a", "", "b", ""}));
    EXPECT_EQ(split("", '\t'), (Lines{""}));
    EXPECT_EQ(words(" Mon  Dec\t21\n10:00 "), (Lines{"Mon", "Dec", "21", "10:00"}));
    EXPECT_TRUE(words(" \r\n").empty());
}

TEST(Text, ReadsHexadecimalDigitsOfEitherCase) {
    EXPECT_EQ(hexBytes("00ffA5"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
    EXPECT_EQ(hexBytes(""), std::vector<std::uint8_t>{});
    // "+1" and "0x" have an even length, so they are refused for their characters, not for their
    // size.
    for (const char* bad : {"0", "0g", "+1", " 01", "0x"}) EXPECT_FALSE(hexBytes(bad)) << bad;
    EXPECT_EQ(hexValue('F'), 15);
    EXPECT_EQ(hexValue('g'), -1);
}

TEST(Text, KnowsUuidTextsAndTheirCanonicalForm) {
    EXPECT_EQ(canonicalUuid("0A1B2C3D-4E5F-6a7b-8c9d-0E1F2A3B4C5D"), "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_TRUE(isUuid("00000000-0000-0000-0000-000000000000"));
    // Among these are a text without hyphens, one a digit short, one with an underscore for a
    // hyphen and one with "g" as a digit.
    for (const char* bad : {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5}",
                            "0a1b2c3d-4e5f-6a7b-8c9d_0e1f2a3b4c5d", "0a1b2c3g-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}) {
        EXPECT_FALSE(isUuid(bad)) << bad;
        EXPECT_FALSE(canonicalUuid(bad)) << bad;
    }
}

TEST(Text, UndoesPercentEscapesIntoUtf8) {
    EXPECT_EQ(percentDecoded("a%20b%2Fc%d0%b9"), "a b/c\xd0\xb9");
    // Escapes that are not well formed stay as written.
    EXPECT_EQ(percentDecoded("100%"), "100%");
    EXPECT_EQ(percentDecoded("%4"), "%4");
    // A failed escape consumes only its "%", so the valid one after it is still decoded.
    EXPECT_EQ(percentDecoded("%zz%41"), "%zzA");
    // FF never occurs in UTF-8, and D0 below opens a two-byte sequence that is not completed; both
    // escapes are well formed, but the result is refused.
    EXPECT_FALSE(percentDecoded("%ff"));
    EXPECT_FALSE(percentDecoded("%d0"));
}

}  // namespace
}  // namespace velmor::text
