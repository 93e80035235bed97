/*
 * Checks that each Failure survives the trip to JSON text and back and that its message keeps the
 * agreed wording. One parameterised suite casts the integers below failureCount to the enum and so
 * runs over every case; another pins exact texts for chosen cases. The plain tests look at
 * distinct messages, typography, the refusal of almost equal texts, and the enum as a set key.
 */
#include "Support/Failure.h"

#include <set>

#include <gtest/gtest.h>

namespace velmor {
namespace {

class FailureCase : public ::testing::TestWithParam<int> {};

TEST_P(FailureCase, EncodesToItsMessageAndDecodesBack) {
    auto failure = static_cast<Failure>(GetParam());
    auto encoded = json::write(toJson(failure));
    // Compares written texts, so the encoding has to be the bare JSON string with no object round
    // it.
    EXPECT_EQ(encoded, json::write(json::Value(message(failure))));
    EXPECT_EQ(failureFromJson(json::parse(encoded)), failure);
    EXPECT_EQ(failureFromMessage(message(failure)), failure);
}

TEST_P(FailureCase, MessageEndsWithFullStop) {
    const auto& text = message(static_cast<Failure>(GetParam()));
    // ASSERT ends the test here on failure, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
}

// The messages are read on Linux: none names the system the texts were first written for.
TEST_P(FailureCase, MessageNamesNoMacSystemPart) {
    const auto& text = message(static_cast<Failure>(GetParam()));
    // find() is case-sensitive, so the stem is listed with both a small and a capital first
    // letter.
    for (const char* word : {"Mac", "PF", "Keychain", "связк", "Связк", "строке меню"})
        EXPECT_EQ(text.find(word), std::string::npos) << text;
}

// Range leaves out its end: the values run from 0 to 22, and a case added before conflict is
// covered without a change here.
INSTANTIATE_TEST_SUITE_P(AllCases, FailureCase, ::testing::Range(0, failureCount));

// One expected text. The name becomes part of the test's name, so it must be unique in the list
// and hold only letters, digits or underscores.
struct Wording {
    const char* name;
    Failure failure;
    const char* text;
};

class LinuxWording : public ::testing::TestWithParam<Wording> {};

TEST_P(LinuxWording, IsTheMessage) { EXPECT_EQ(message(GetParam().failure), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Messages, LinuxWording,
    ::testing::Values(
        Wording{"Service", Failure::service, "Служба Velmor недоступна. Проверьте, что служба velmor-service установлена и запущена."},
        Wording{"FilterLayout", Failure::filterLayout, "В системе настроены другие правила фильтра пакетов. Velmor не стал их менять."},
        Wording{"FilterBusy", Failure::filterBusy, "В фильтре пакетов есть открытые соединения. Закройте другие VPN и повторите попытку."},
        Wording{"FilterRead", Failure::filterRead, "Служба не смогла прочитать состояние фильтра пакетов. Перезапустите Velmor."},
        Wording{"FilterRules", Failure::filterRules, "Система отклонила правила Velmor. Проверьте версию клиента."},
        Wording{"FilterEnable", Failure::filterEnable, "Система не разрешила включить фильтр пакетов. Проверьте установку службы Velmor."},
        Wording{"FilterVerify", Failure::filterVerify, "После загрузки фильтр пакетов не подтвердил правила Velmor. Проверьте защиту ещё раз."},
        Wording{"FilterStore", Failure::filterStore, "Служба не смогла сохранить настройки защиты на компьютере."},
        Wording{"Keychain", Failure::keychain, "Не удалось прочитать или обновить хранилище паролей."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Failure, MessagesAreDistinct) {
    std::set<std::string> seen;
    // insert() reports false for a text already present. Decoding needs distinct texts, as
    // failureFromMessage() returns the first match.
    for (int i = 0; i < failureCount; ++i) EXPECT_TRUE(seen.insert(message(static_cast<Failure>(i))).second);
}

TEST(Failure, TypographyIsKept) {
    EXPECT_NE(message(Failure::filterConflict).find("«Маршруты»"), std::string::npos);
    EXPECT_NE(message(Failure::filterVerify).find("ещё"), std::string::npos);
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(message(Failure::engine).rfind("sing-box ", 0), 0u);
    for (auto f : {Failure::service, Failure::rules, Failure::filterLayout, Failure::filterRead, Failure::filterRules,
                   Failure::filterEnable, Failure::filterVerify, Failure::filterRemove})
        EXPECT_NE(message(f).find("Velmor"), std::string::npos) << message(f);
    EXPECT_EQ(message(Failure::conflict), "Состояние изменилось. Повторите действие.");
    EXPECT_EQ(message(Failure::invalid), "Не удалось прочитать подписку. Проверьте ссылку и формат серверов.");
}

TEST(Failure, NearMissesDoNotDecode) {
    const auto& text = message(Failure::conflict);
    EXPECT_FALSE(failureFromMessage(text + " "));
    EXPECT_FALSE(failureFromMessage(" " + text));
    // Differs from the real message only in its small first letter.
    EXPECT_FALSE(failureFromMessage("состояние изменилось. Повторите действие."));
    EXPECT_FALSE(failureFromMessage(""));
    EXPECT_THROW(failureFromJson(json::parse("\"" + text + " \"")), json::DecodeError);
    // 22 is the number of Failure::conflict, yet only the text form decodes.
    EXPECT_THROW(failureFromJson(json::parse("22")), json::DecodeError);
    EXPECT_THROW(failureFromJson(json::parse("null")), json::DecodeError);
}

TEST(Failure, EqualityAndHashingFollowTheCase) {
    // The repeated case collapses, so three entries leave two.
    std::set<Failure> cases{Failure::busy, Failure::busy, Failure::path};
    EXPECT_EQ(cases.size(), 2u);
    EXPECT_EQ(std::hash<Failure>{}(Failure::rules), std::hash<Failure>{}(Failure::rules));
}

}  // namespace
}  // namespace velmor
