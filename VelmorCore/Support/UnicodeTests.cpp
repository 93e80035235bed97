/*
 * Pins the text helpers to exact results: each case passes a short UTF-8 literal and compares what
 * comes back, with nothing shared between the tests. Invisible or ill-formed input is spelled in
 * hex escapes, and a literal is split where the next letter would otherwise be read as one more
 * hex digit.
 */
#include "Support/Unicode.h"

#include <gtest/gtest.h>

namespace velmor::unicode {
namespace {

TEST(Unicode, CountsUserPerceivedCharacters) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount("Дом"), 3u);
    EXPECT_EQ(characterCount("e\xcc\x81"), 1u);  // e + combining acute
    EXPECT_EQ(characterCount("\xf0\x9f\x87\xb7\xf0\x9f\x87\xba"), 1u);  // flag: two regional indicators
    EXPECT_EQ(characterCount("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"), 1u);  // ZWJ sequence
    // Two scalars but one cluster: a line break is never split between CR and LF.
    EXPECT_EQ(characterCount("\r\n"), 1u);
}

TEST(Unicode, ControlAndFormatCharacters) {
    EXPECT_FALSE(hasControlOrFormat("plain text ё"));
    EXPECT_TRUE(hasControlOrFormat("a\tb"));
    EXPECT_TRUE(hasControlOrFormat("a\nb"));
    EXPECT_TRUE(hasControlOrFormat("a\xe2\x80\x8b" "b"));  // zero-width space is Cf
    EXPECT_TRUE(hasControlOrFormat("\xc2\x85"));             // NEL is Cc
    EXPECT_FALSE(hasControlOrFormat("a\xe2\x80\xa8" "b"));  // line separator is Zl, not C
}

TEST(Unicode, LowercasesFullyInTheRootLocale) {
    EXPECT_EQ(lowercased("Example.COM"), "example.com");
    EXPECT_EQ(lowercased("ПРИВЕТ Ёж"), "привет ёж");
    EXPECT_EQ(lowercased("I"), "i");  // no Turkish dotless i
    EXPECT_EQ(lowercased("\xc4\xb0"), "i\xcc\x87");  // U+0130 lowercases to two scalars
}

TEST(Unicode, WhitespaceAndNewlineSet) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00a0', U'\u2028', U'\u2029', U'\u3000'})
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << static_cast<unsigned>(c);
    // U+200B is a format character (Cf), not a separator, so it stays outside this set although
    // hasControlOrFormat reports it.
    for (char32_t c : {U'a', U'\u200b', U'\0', U'_'}) EXPECT_FALSE(isWhitespaceOrNewline(c)) << static_cast<unsigned>(c);
    EXPECT_TRUE(containsWhitespaceOrNewline("a\xc2\xa0" "b"));
    EXPECT_FALSE(containsWhitespaceOrNewline("ab"));
    // U+3000 takes three bytes, so the trim has to step by whole scalars.
    EXPECT_EQ(trimmed(" \t\xe3\x80\x80 Дом \n"), "Дом");
    EXPECT_EQ(trimmed(" \n "), "");
    EXPECT_EQ(trimmed("a b"), "a b");
}

TEST(Unicode, Utf8ValidityAndRepair) {
    EXPECT_TRUE(isValidUtf8("ok ё"));
    EXPECT_FALSE(isValidUtf8("\xff"));
    // A lead byte whose continuation byte is cut off by the end.
    EXPECT_FALSE(isValidUtf8("\xc3"));
    // Long ASCII runs before, between and after other sequences.
    EXPECT_TRUE(isValidUtf8("0123456789abcdefё0123456789abcdef"));
    // The sixteen ASCII bytes fill two whole words, so the bad byte is met just after them.
    EXPECT_FALSE(isValidUtf8("0123456789abcdef\xff"));
    EXPECT_FALSE(isValidUtf8("ё0123456789abcdef\xe2\x80"));
    // Here the lone lead byte is the last byte of the first word.
    EXPECT_FALSE(isValidUtf8("0123456\xc3" "89abcdef"));
    EXPECT_EQ(repairUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(repairUtf8("ё"), "ё");
}

}  // namespace
}  // namespace velmor::unicode
