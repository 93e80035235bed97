/*
 * Checks that every failure survives the trip to JSON text and back, and that its message keeps
 * the expected form. The parameterized tests run once for each case number; the plain ones look at
 * the table as a whole, at chosen wordings and at inputs that must be refused.
 */
#include "Support/Failure.h"

#include <set>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// The parameter is the case number, which each test casts to Failure.
class FailureCase : public ::testing::TestWithParam<int> {};

TEST_P(FailureCase, EncodesToItsMessageAndDecodesBack) {
    auto failure = static_cast<Failure>(GetParam());
    auto encoded = json::write(toJson(failure));
    EXPECT_EQ(encoded, json::write(json::Value(message(failure))));
    // Goes through real JSON text, so quoting and the UTF-8 bytes of the message are covered as
    // well as the lookup.
    EXPECT_EQ(failureFromJson(json::parse(encoded)), failure);
    EXPECT_EQ(failureFromMessage(message(failure)), failure);
}

TEST_P(FailureCase, MessageEndsWithFullStop) {
    const auto& text = message(static_cast<Failure>(GetParam()));
    // Calling back() on an empty string is undefined, so the test must stop here first.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
}

// The end of Range is exclusive, giving 0 to failureCount - 1. New cases join by themselves as
// long as conflict stays last.
INSTANTIATE_TEST_SUITE_P(AllCases, FailureCase, ::testing::Range(0, failureCount));

TEST(Failure, MessagesAreDistinct) {
    std::set<std::string> seen;
    // insert() reports false for a text already seen. Decoding depends on this, as it returns the
    // first match.
    for (int i = 0; i < failureCount; ++i) EXPECT_TRUE(seen.insert(message(static_cast<Failure>(i))).second);
}

TEST(Failure, TypographyIsKept) {
    EXPECT_NE(message(Failure::filterConflict).find("«Маршруты»"), std::string::npos);
    EXPECT_NE(message(Failure::filterVerify).find("ещё"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(message(Failure::engine).rfind("sing-box ", 0), 0u);
    for (auto f : {Failure::service, Failure::rules, Failure::filterLayout, Failure::filterRead, Failure::filterRules,
                   Failure::filterEnable, Failure::filterVerify, Failure::filterRemove})
        EXPECT_NE(message(f).find("Velmor"), std::string::npos) << message(f);
    // This and the next check pin the last and first table entries to their cases, so a shifted
    // table shows up.
    EXPECT_EQ(message(Failure::conflict), "Состояние изменилось. Повторите действие.");
    EXPECT_EQ(message(Failure::invalid), "Не удалось прочитать подписку. Проверьте ссылку и формат серверов.");
}

TEST(Failure, NearMissesDoNotDecode) {
    const auto& text = message(Failure::conflict);
    EXPECT_FALSE(failureFromMessage(text + " "));
    EXPECT_FALSE(failureFromMessage(" " + text));
    EXPECT_FALSE(failureFromMessage("состояние изменилось. Повторите действие."));
    EXPECT_FALSE(failureFromMessage(""));
    // The message holds no quote or backslash, so adding quotes gives valid JSON and the extra
    // space is what gets refused.
    EXPECT_THROW(failureFromJson(json::parse("\"" + text + " \"")), json::DecodeError);
    // 22 is the numeric value of conflict, yet numbers are not accepted as an encoding.
    EXPECT_THROW(failureFromJson(json::parse("22")), json::DecodeError);
    EXPECT_THROW(failureFromJson(json::parse("null")), json::DecodeError);
}

TEST(Failure, EqualityAndHashingFollowTheCase) {
    std::set<Failure> cases{Failure::busy, Failure::busy, Failure::path};
    EXPECT_EQ(cases.size(), 2u);
    EXPECT_EQ(std::hash<Failure>{}(Failure::rules), std::hash<Failure>{}(Failure::rules));
}

}  // namespace
}  // namespace velmor
