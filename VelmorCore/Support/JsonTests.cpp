/*
 * Holds the JSON helpers to strict reading: text goes through parse, and the typed readers on top
 * of it must give the exact value or throw DecodeError. Two table suites feed texts with their
 * expected outcome to the integer and base64 readers; the plain tests cover malformed input,
 * nesting, writing and round trips. Failure takes a different form by layer: a writer throws
 * EncodeError, while the raw base64 decoders return an empty optional. No test shares state with
 * another.
 */
#include "Support/Json.h"

#include <string>

#include <gtest/gtest.h>

namespace velmor::json {
namespace {

// One text read at two widths, so the flags are independent: "65536" fits int32 but not uint16,
// and "-1" fits only the signed type.
struct IntegerCase {
    const char* text;
    bool acceptedAsInt32;
    bool acceptedAsUint16;
};

class StrictInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(StrictInteger, AcceptsOnlyIntegersInRange) {
    // Parsed outside the expectations on purpose: each text in the table is valid JSON, so a
    // refusal has to come from integer() and not from parse().
    auto value = parse(GetParam().text);
    if (GetParam().acceptedAsInt32) EXPECT_NO_THROW(integer<std::int32_t>(value));
    else EXPECT_THROW(integer<std::int32_t>(value), DecodeError);
    if (GetParam().acceptedAsUint16) EXPECT_NO_THROW(integer<std::uint16_t>(value));
    else EXPECT_THROW(integer<std::uint16_t>(value), DecodeError);
}

// Rows sit on both sides of a limit: 65535 and 65536 for uint16, 2147483648 one past the int32
// maximum. "7.0" and "1e2" are whole in value but written as fractions or exponents, which is
// enough to refuse them. 18446744073709551615 would turn into -1 if it were narrowed to int32
// without a range check.
INSTANTIATE_TEST_SUITE_P(Table, StrictInteger,
                         ::testing::Values(IntegerCase{"7", true, true}, IntegerCase{"0", true, true},
                                           IntegerCase{"65535", true, true}, IntegerCase{"65536", true, false},
                                           IntegerCase{"-1", true, false}, IntegerCase{"7.5", false, false},
                                           IntegerCase{"7.0", false, false}, IntegerCase{"true", false, false},
                                           IntegerCase{"\"7\"", false, false}, IntegerCase{"null", false, false},
                                           IntegerCase{"2147483648", false, false},
                                           IntegerCase{"-2147483648", true, false},
                                           IntegerCase{"18446744073709551615", false, false},
                                           IntegerCase{"123456789012345678901234567890", false, false},
                                           IntegerCase{"-123456789012345678901234567890", false, false},
                                           IntegerCase{"1e2", false, false}));

TEST(Json, IntegerValuesAreExact) {
    EXPECT_EQ(integer<std::int64_t>(parse("-9223372036854775808")), INT64_MIN);
    // UINT64_MAX needs 64 significant bits and a double has 53, so a detour through double would
    // round it up to 2^64.
    EXPECT_EQ(integer<std::uint64_t>(parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(integer<std::uint16_t>(parse("8082")), 8082);
}

TEST(Json, BooleansAndStringsAreStrict) {
    EXPECT_TRUE(boolean(parse("true")));
    EXPECT_THROW(boolean(parse("1")), DecodeError);
    EXPECT_THROW(boolean(parse("\"true\"")), DecodeError);
    // The escape for U+00E9 comes back as its two UTF-8 bytes, C3 A9.
    EXPECT_EQ(string(parse("\"a\\u00e9\"")), "a\xc3\xa9");
    EXPECT_THROW(string(parse("1")), DecodeError);
    EXPECT_THROW(number(parse("false")), DecodeError);
    // number() takes a literal without a fraction too; strictness here means refusing other JSON
    // types, not integers.
    EXPECT_DOUBLE_EQ(number(parse("3")), 3.0);
}

TEST(Json, ObjectFieldsFollowTheOptionalRules) {
    auto value = parse(R"({"name":"a","missing":null,"count":3,"flag":false})");
    Object o(value);
    EXPECT_EQ(o.string("name"), "a");
    // An optional reader treats an explicit null and an absent key alike, as no value. The
    // required readers below throw for both, and for a value of the wrong type.
    EXPECT_FALSE(o.optionalString("missing"));
    EXPECT_FALSE(o.optionalString("absent"));
    EXPECT_THROW(o.string("missing"), DecodeError);
    EXPECT_THROW(o.string("absent"), DecodeError);
    EXPECT_THROW(o.string("count"), DecodeError);
    EXPECT_EQ(o.optionalInteger<int>("count"), 3);
    EXPECT_EQ(o.optionalBoolean("flag"), false);
    EXPECT_THROW(Object(parse("[1]")), DecodeError);
    // Keys match case-sensitively.
    EXPECT_FALSE(o.has("Name"));
}

TEST(Json, ParseRefusesMalformedInput) {
    // Each text breaks one rule: data after the value, single quotes, a trailing comma, a leading
    // zero, a raw tab inside a string. 1e400 is well-formed JSON but lies beyond the largest
    // double, about 1.8e308, and must not become infinity.
    for (const char* text : {"", "{", "{\"a\":1}x", "{'a':1}", "[1,]", "{\"a\":1,}", "\"\xff\"", "nul",
                             // lone surrogates, encoded surrogates, overlong forms, unrepresentable numbers
                             "\"\\ud800\"", "\"\\udc00x\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "{\"\xff\":1}",
                             "1e400", "-1e400", "NaN", "Infinity", "01", "\"a\tb\""}) {
        EXPECT_THROW(parse(text), DecodeError) << text;
    }
}

TEST(Json, ParseRefusesNulBytes) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after an embedded NUL. As a plain C string, the first text
    // would end after "{}", which is valid, and the test would check nothing. The failure message
    // gives the size because the text itself holds NULs.
    for (const auto& text : {"{}\0"s, "{\"a\":1}\0garbage"s, "[1]\0]"s, "\0{}"s, "{\"a\":\"x\0y\"}"s}) {
        EXPECT_THROW(parse(text), DecodeError) << text.size() << " bytes";
    }
}

TEST(Json, NestingIsCapped) {
    // nested(2) gives "[[]]": depth counts open brackets, so maxDepth itself is still accepted and
    // one more is not.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(parse(nested(maxDepth)));
    EXPECT_THROW(parse(nested(maxDepth + 1)), DecodeError);
    // Far beyond the cap the answer must still be an exception, not an exhausted call stack.
    EXPECT_THROW(parse(nested(100000)), DecodeError);
    // Brackets inside strings, escaped quotes included, are no nesting.
    auto inString = "[\"\\\"" + std::string(100, '[') + "\\\\\"," + nested(maxDepth - 1) + "]";
    // The outer array takes one level, so nested(maxDepth - 1) reaches the cap exactly. The string
    // ends in an escaped backslash followed by its real closing quote; taking that quote as
    // escaped would misjudge where the string ends and which brackets count.
    EXPECT_EQ(parse(inString)[0], "\"" + std::string(100, '[') + "\\");
    // The same outer level plus maxDepth makes maxDepth + 1, so a string with an escaped quote
    // must not hide the real brackets after it.
    EXPECT_THROW(parse("[\"\\\"\"," + nested(maxDepth) + "]"), DecodeError);
}

TEST(Json, WriterIsCompactAndKeepsFieldOrder) {
    // Ordered writes fields in insertion order, whereas Value below writes them sorted by key:
    // "zeta" goes in first and comes out last.
    Ordered record = Ordered::object();
    record["zeta"] = 1;
    record["alpha"] = "a/b";
    EXPECT_EQ(write(record), R"({"zeta":1,"alpha":"a/b"})");
    // The second argument turns on escaping of "/" as "\/"; both forms read back as the same
    // string.
    EXPECT_EQ(write(record, true), R"({"zeta":1,"alpha":"a\/b"})");
    Value sorted = Value::object();
    sorted["zeta"] = 1;
    sorted["alpha"] = Value::array({true, nullptr});
    EXPECT_EQ(write(sorted), R"({"alpha":[true,null],"zeta":1})");
    EXPECT_EQ(write(Value("Привет «мир»")), "\"Привет «мир»\"");
    // Bytes that are not UTF-8 cannot be written as JSON text, so write throws instead of
    // replacing them.
    EXPECT_THROW(write(Value(std::string("\xff"))), EncodeError);
}

TEST(Json, DatesRoundTripExactly) {
    for (double seconds : {0.0, 788918400.123456789, 1e-9, 8.0e8 + 1.0 / 3.0, -12.5}) {
        // Compared with EXPECT_EQ, not EXPECT_DOUBLE_EQ, which tolerates a few units in the last
        // place: the written text must carry enough digits to rebuild the very same double.
        EXPECT_EQ(date(parse(write(Value(seconds)))), seconds);
    }
}

TEST(Json, EnumerationCases) {
    auto value = parse(R"({"apply":{"_0":{"x":1}},"other":5})");
    // Exactly one of the listed names must be present. The unlisted "other" is ignored beside it,
    // but does not count as a case when it stands alone.
    auto c = enumCase(value, {"apply", "read"});
    EXPECT_EQ(c.name, "apply");
    // payload(0) finds the value under "_0"; payload(1) is null because there is no "_1".
    // caseValue below numbers its values the same way.
    ASSERT_NE(c.payload(0), nullptr);
    EXPECT_EQ(c.payload(1), nullptr);
    EXPECT_THROW(enumCase(parse(R"({"apply":{},"read":{}})"), {"apply", "read"}), DecodeError);
    EXPECT_THROW(enumCase(parse(R"({"other":{}})"), {"apply", "read"}), DecodeError);
    EXPECT_THROW(enumCase(parse(R"({"read":true})"), {"apply", "read"}), DecodeError);
    EXPECT_EQ(write(caseValue("read")), R"({"read":{}})");
    EXPECT_EQ(write(caseValue("apply", {Ordered(1), Ordered("b")})), R"({"apply":{"_0":1,"_1":"b"}})");
}

struct Base64Case {
    const char* text;
    const char* decoded;  // nullptr: refused
};

// Accepted rows must also encode back to the same text, so a row with a decoded value has to be in
// canonical padded form.
class StrictBase64 : public ::testing::TestWithParam<Base64Case> {};

// Returns the number of bytes to skip at the front of the rest. With 0 throughout,
// base64DecodeSkipping must agree with base64Decode on each row.
std::size_t skipNothing(std::string_view) { return 0; }

TEST_P(StrictBase64, DecodesOnlyPaddedStandardText) {
    auto result = base64Decode(GetParam().text);
    if (!GetParam().decoded) {
        EXPECT_FALSE(result) << GetParam().text;
        EXPECT_FALSE(base64DecodeSkipping(GetParam().text, skipNothing)) << GetParam().text;
        // A refused row has a null decoded pointer, which the string comparisons below must not
        // reach.
        return;
    }
    ASSERT_TRUE(result) << GetParam().text;
    EXPECT_EQ(std::string(result->begin(), result->end()), GetParam().decoded);
    EXPECT_EQ(base64DecodeSkipping(GetParam().text, skipNothing), GetParam().decoded);
    EXPECT_EQ(base64Encode(std::string_view(GetParam().decoded)), GetParam().text);
}

// "+/+/" and "-_-_" tell the standard alphabet from the URL one, which is refused. "Zg" lacks its
// padding, and "Zg==Zg==" has padding before the end. The last row ends in a byte above 0x7F,
// negative where char is signed, which a table lookup must not use as an index unconverted.
INSTANTIATE_TEST_SUITE_P(Table, StrictBase64,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"Zg==", "f"}, Base64Case{"Zm8=", "fo"},
                                           Base64Case{"Zm9v", "foo"}, Base64Case{"Zm9vYmFy", "foobar"},
                                           Base64Case{"+/+/", "\xfb\xff\xbf"}, Base64Case{"Zg", nullptr},
                                           Base64Case{"Zg=", nullptr}, Base64Case{"Zm9v\n", nullptr},
                                           Base64Case{"Zm 9", nullptr}, Base64Case{"Zg==Zg==", nullptr},
                                           Base64Case{"-_-_", nullptr}, Base64Case{"Z===", nullptr},
                                           Base64Case{"=Zg=", nullptr}, Base64Case{"Zm9vYg==", "foob"},
                                           Base64Case{"Zm9v=m9v", nullptr}, Base64Case{"Zm9vZ===", nullptr},
                                           Base64Case{"Zm9vZm9\x80", nullptr}));

// What the skipped characters leave must be strict base64 on its own.
TEST(Json, Base64SkippingDecodesWhatIsLeft) {
    // The bool becomes a skip of 1 or 0 bytes. It reads rest[0] unchecked, so it must be called
    // only while bytes are left.
    auto blanks = [](std::string_view rest) -> std::size_t { return rest[0] == ' ' || rest[0] == '\n'; };
    EXPECT_EQ(base64DecodeSkipping(" Zm 9v\nYmFy\n", blanks), "foobar");
    EXPECT_EQ(base64DecodeSkipping("Zg= =\n", blanks), "f");
    EXPECT_EQ(base64DecodeSkipping(" \n", blanks), "");
    EXPECT_FALSE(base64DecodeSkipping("Zg==\nZg==", blanks));
    EXPECT_FALSE(base64DecodeSkipping("Zm9\tv", blanks));
    // Skipping the blank leaves three characters, an incomplete group of four, so the blank cannot
    // stand in for padding.
    EXPECT_FALSE(base64DecodeSkipping("Zm9 ", blanks));
}

TEST(Json, BytesFieldUsesStrictBase64) {
    // A, A, E, C are 0, 0, 4, 2 in six bits each, which regroup into the bytes 0, 1, 2.
    EXPECT_EQ(bytes(parse("\"AAEC\"")), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_THROW(bytes(parse("\"AAE\"")), DecodeError);
    EXPECT_THROW(bytes(parse("[0,1]")), DecodeError);
}

}  // namespace
}  // namespace velmor::json
