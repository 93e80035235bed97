/*
 * Checks number parsing and formatting for whole-text matching, range limits and independence from
 * the locale. A table drives parseInteger, with nullopt for a text that must be refused. For the
 * locale test, CommaLocale puts the process into a decimal-comma locale for one scope, and the
 * number functions and JSON helpers are then run under it. Locale and environment belong to the
 * whole process, so the helper restores both when the scope ends.
 */
#include "Support/Numbers.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "Support/Json.h"
#include "TestSupport/TempDir.h"

namespace velmor::numbers {
namespace {

struct IntegerText {
    const char* text;
    std::optional<std::int64_t> value;
};

class IntegerParsing : public ::testing::TestWithParam<IntegerText> {};

TEST_P(IntegerParsing, FollowsTheWholeTextRule) { EXPECT_EQ(parseInteger(GetParam().text), GetParam().value); }

// Leading zeros stay decimal, so "007" is 7. 9223372036854775808 is refused bare but accepted
// after a minus, where it is INT64_MIN.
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

// Switches the process to a locale with a decimal comma for one scope: an installed one, or one
// compiled from the system's locale sources into a private folder. Without either it stays "C".
class CommaLocale {
public:
    CommaLocale() {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        // Copied, since a later setlocale call may overwrite the string the pointer refers to.
        saved_ = previous ? previous : "C";
        if (const char* path = std::getenv("LOCPATH")) savedPath_ = path;
        // An installed locale is enough; LOCPATH is changed only when one has to be compiled.
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "ru_RU.UTF-8")) return;
        std::string command = "localedef -i de_DE -f UTF-8 '" + folder_.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        ::setenv("LOCPATH", folder_.path().c_str(), 1);
        // Must follow the setenv call, because the C library looks in LOCPATH while loading the
        // locale.
        std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    ~CommaLocale() {
        // The path goes back before the locale, so that the saved name is looked up where it was
        // first found. An unset variable is unset again, not left empty.
        if (savedPath_) ::setenv("LOCPATH", savedPath_->c_str(), 1);
        else ::unsetenv("LOCPATH");
        std::setlocale(LC_ALL, saved_.c_str());
    }
    // Asks the locale in force instead of remembering which attempt worked, so one check covers
    // each way through the constructor.
    bool active() const { return std::strcmp(std::localeconv()->decimal_point, ",") == 0; }

private:
    std::string saved_;
    std::optional<std::string> savedPath_;
    testing::TempDir folder_;
};

TEST(Numbers, IndependentOfTheProcessLocale) {
    CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    EXPECT_FALSE(parseDouble("1,5"));
    EXPECT_EQ(format(1.5), "1.5");
    EXPECT_EQ(format(788918400.25), "788918400.25");
    EXPECT_EQ(format(std::int64_t{1234567}), "1234567");
    EXPECT_EQ(parseInteger("1234567"), 1234567);
    // Record texts too: dates and other fractions read and write with a point.
    EXPECT_EQ(json::number(json::parse("1.5")), 1.5);
    EXPECT_EQ(json::write(json::Value(788918400.25)), "788918400.25");
    EXPECT_THROW(json::parse("1,5"), json::DecodeError);
}

TEST(Numbers, DoubleTextsRoundTrip) {
    // Exact equality: format must write enough digits to restore the same double.
    for (double v : {0.1, 1.0 / 3.0, 788918400.25, -2e-300}) EXPECT_EQ(parseDouble(format(v)), v);
    EXPECT_FALSE(parseDouble(""));
    EXPECT_FALSE(parseDouble("+1"));
    // The number parser stops after "1", short of the end of the text, so a dangling exponent is
    // refused like the trailing "x" below.
    EXPECT_FALSE(parseDouble("1e"));
    EXPECT_FALSE(parseDouble("1.5x"));
}

}  // namespace
}  // namespace velmor::numbers
