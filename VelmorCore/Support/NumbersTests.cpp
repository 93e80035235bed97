#include "Support/Numbers.h"

#include <clocale>

#include <gtest/gtest.h>

namespace velmor::numbers {
namespace {

struct IntegerText {
    const char* text;
    std::optional<std::int64_t> value;
};

class IntegerParsing : public ::testing::TestWithParam<IntegerText> {};

TEST_P(IntegerParsing, FollowsTheWholeTextRule) { EXPECT_EQ(parseInteger(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Table, IntegerParsing,
                         ::testing::Values(IntegerText{"0", 0}, IntegerText{"42", 42}, IntegerText{"+8", 8},
                                           IntegerText{"-1", -1}, IntegerText{"007", 7}, IntegerText{"", std::nullopt},
                                           IntegerText{"-", std::nullopt}, IntegerText{" 1", std::nullopt},
                                           IntegerText{"1 ", std::nullopt}, IntegerText{"1.0", std::nullopt},
                                           IntegerText{"0x10", std::nullopt}, IntegerText{"٣", std::nullopt},
                                           IntegerText{"9223372036854775807", INT64_MAX},
                                           IntegerText{"-9223372036854775808", INT64_MIN},
                                           IntegerText{"9223372036854775808", std::nullopt}));

TEST(Numbers, UnsignedRefusesSigns) {
    EXPECT_EQ(parseUnsigned("3456"), 3456u);
    EXPECT_FALSE(parseUnsigned("+1"));
    EXPECT_FALSE(parseUnsigned("-1"));
}

TEST(Numbers, IndependentOfTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    // A locale with a decimal comma, when the machine has one; the C locale otherwise.
    std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "ru_RU.UTF-8");
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    EXPECT_FALSE(parseDouble("1,5"));
    EXPECT_EQ(format(1.5), "1.5");
    EXPECT_EQ(format(std::int64_t{1234567}), "1234567");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(Numbers, DoubleTextsRoundTrip) {
    for (double v : {0.1, 1.0 / 3.0, 788918400.25, -2e-300}) EXPECT_EQ(parseDouble(format(v)), v);
    EXPECT_FALSE(parseDouble(""));
    EXPECT_FALSE(parseDouble("+1"));
    EXPECT_FALSE(parseDouble("1e"));
    EXPECT_FALSE(parseDouble("1.5x"));
}

}  // namespace
}  // namespace velmor::numbers
