/*
 * Fixes the JSON form of a traffic rule and the conditions that TrafficRule::validate sets,
 * without touching a package on disk. The coding tests send rules through toJson, fromJson and the
 * raw text functions, and expect json::DecodeError for a document that does not fit. The
 * validation tests all go through accepted(): a table covers single values by kind, and separate
 * tests cover what only a whole list can break, such as its length or a repeated value.
 */
#include "Rules/TrafficRule.h"

#include <gtest/gtest.h>

#include "Support/Failure.h"

namespace velmor {
namespace {

using Kind = TrafficRule::Kind;
using Action = TrafficRule::Action;

// Gives true when validate returns and false when it throws a Failure. A refusal with another
// value than Failure::rules also marks the test as failed.
bool accepted(const std::vector<TrafficRule>& rules) {
    try {
        TrafficRule::validate(rules);
        return true;
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::rules);
        return false;
    }
}

TEST(TrafficRule, CodesKeysInOrder) {
    TrafficRule rule{Kind::domain_suffix, "example.com", Action::vpn};
    auto text = json::write(rule.toJson());
    // The text is compared as a whole, so the key order type, value, action is part of the format;
    // an object with sorted keys would begin with action.
    EXPECT_EQ(text, R"({"type":"domain_suffix","value":"example.com","action":"vpn"})");
    EXPECT_EQ(TrafficRule::fromJson(json::parse(text)), rule);
    // Reading is more lenient than writing: the keys may come in another order, and the unknown
    // "note" is ignored.
    EXPECT_EQ(TrafficRule::fromJson(json::parse(R"({"action":"skip","note":true,"value":"ads","type":"set"})")),
              (TrafficRule{Kind::set, "ads", Action::skip}));
}

TEST(TrafficRule, RawTextsOfEveryCase) {
    // These texts are also what the JSON form holds. Both directions are checked, so a renamed
    // text fails here. A new enum case must be added by hand, since nothing ties the table to the
    // enum.
    const std::vector<std::pair<Kind, std::string>> kinds = {
        {Kind::set, "set"}, {Kind::domain, "domain"}, {Kind::domain_suffix, "domain_suffix"},
        {Kind::domain_keyword, "domain_keyword"}, {Kind::ip_cidr, "ip_cidr"}};
    for (const auto& [kind, text] : kinds) {
        EXPECT_EQ(rawValue(kind), text);
        EXPECT_EQ(parseTrafficRuleKind(text), kind);
    }
    const std::vector<std::pair<Action, std::string>> actions = {
        {Action::direct, "direct"}, {Action::vpn, "vpn"}, {Action::block, "block"}, {Action::skip, "skip"}};
    for (const auto& [action, text] : actions) {
        EXPECT_EQ(rawValue(action), text);
        EXPECT_EQ(parseTrafficRuleAction(text), action);
    }
}

class TrafficRuleRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(TrafficRuleRefuses, BadDocument) {
    // Each document in the table is well-formed JSON, so the exception comes from fromJson and not
    // from the parser.
    EXPECT_THROW(TrafficRule::fromJson(json::parse(GetParam())), json::DecodeError) << GetParam();
}

// Each key is left out once. The other rows show that kinds are case-sensitive, that "reject" is
// no action here although a block rule ends up as one, that a number or null is not converted to
// text, and that an array is not read by position.
INSTANTIATE_TEST_SUITE_P(Table, TrafficRuleRefuses, ::testing::Values(
    R"({"value":"a.com","action":"vpn"})", R"({"type":"domain","action":"vpn"})",
    R"({"type":"domain","value":"a.com"})", R"({"type":"Domain","value":"a.com","action":"vpn"})",
    R"({"type":"ip","value":"a.com","action":"vpn"})", R"({"type":"domain","value":"a.com","action":"reject"})",
    R"({"type":"domain","value":1,"action":"vpn"})", R"({"type":"domain","value":null,"action":"vpn"})",
    R"(["domain","a.com","vpn"])"));

TEST(TrafficRule, EqualityOverAllFields) {
    TrafficRule a{Kind::domain, "a.com", Action::vpn};
    EXPECT_EQ(a, (TrafficRule{Kind::domain, "a.com", Action::vpn}));
    // Each comparison from here on differs from the first rule in one field, so a field left out
    // of the equality would show.
    EXPECT_NE(a, (TrafficRule{Kind::domain_suffix, "a.com", Action::vpn}));
    EXPECT_NE(a, (TrafficRule{Kind::domain, "b.com", Action::vpn}));
    EXPECT_NE(a, (TrafficRule{Kind::domain, "a.com", Action::direct}));
}

TEST(TrafficRule, PackageListsAreTheNine) {
    // Vectors are compared, so the order counts as well as the names.
    EXPECT_EQ(TrafficRule::packageLists(), (std::vector<std::string>{"ads", "ru", "ru-ip", "external", "youtube", "ai",
                                                                     "google", "private", "allow"}));
}

// One value and whether it is acceptable for its kind. The test pairs it with the direct action,
// so the table says nothing about actions.
struct RuleCase {
    Kind kind;
    std::string value;
    bool valid;
};

class ValidateOne : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidateOne, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(accepted({TrafficRule{c.kind, c.value, Action::direct}}), c.valid) << rawValue(c.kind) << ":" << c.value;
}

std::string label(std::size_t n) { return std::string(n, 'a'); }

// A domain of exactly n bytes built from 63-byte labels.
std::string domainOfBytes(std::size_t n) {
    // For n = 253 the loop runs while size + 64 < 253, stops at 192 bytes, and the last label gets
    // 61. For n = 254 it gets 62. Both are within the 63-byte label limit, so the two table rows
    // differ only in total length.
    std::string value;
    while (value.size() + 64 < n) value += label(63) + ".";
    return value + label(n - value.size());
}

// Domains and suffixes are lowercase ASCII with non-empty labels of at most 63 bytes, no hyphen at
// a label's edge and no final dot. A complete IP address is refused there, while "1.2.3" passes
// because it is not one. Keywords are looser: other alphabets and a final hyphen are fine, but
// spaces of several kinds, URL punctuation and capitals are not. ip_cidr takes a single address
// without prefix length, capitals or zone.
INSTANTIATE_TEST_SUITE_P(Table, ValidateOne, ::testing::Values(
    RuleCase{Kind::domain, "example.com", true},
    RuleCase{Kind::domain, "", false},
    RuleCase{Kind::domain, domainOfBytes(253), true},
    RuleCase{Kind::domain, domainOfBytes(254), false},
    RuleCase{Kind::domain_keyword, std::string(251, 'a') + "ж", true},   // 253 bytes
    RuleCase{Kind::domain_keyword, std::string(252, 'a') + "ж", false},  // 254 bytes, 253 characters
    RuleCase{Kind::domain, "Example.com", false},
    RuleCase{Kind::domain, "example.com.", false},
    RuleCase{Kind::domain, "a..b", false},
    RuleCase{Kind::domain, ".a.com", false},
    RuleCase{Kind::domain, "-a.com", false},
    RuleCase{Kind::domain, "a-.com", false},
    RuleCase{Kind::domain, "a-b.com", true},
    RuleCase{Kind::domain, label(63) + ".com", true},
    RuleCase{Kind::domain, label(64) + ".com", false},
    RuleCase{Kind::domain, "xn--80ak6aa92e.com", true},
    RuleCase{Kind::domain, "пример.рф", false},
    RuleCase{Kind::domain, "my_host.com", false},
    RuleCase{Kind::domain, "localhost", true},
    RuleCase{Kind::domain, "1.2.3.4", false},
    RuleCase{Kind::domain_suffix, "1.2.3.4", false},
    RuleCase{Kind::domain_suffix, "::1", false},
    RuleCase{Kind::domain, "1.2.3", true},
    RuleCase{Kind::domain_suffix, "example.com", true},
    RuleCase{Kind::domain_suffix, "a b.com", false},
    RuleCase{Kind::domain_keyword, "tracker", true},
    RuleCase{Kind::domain_keyword, "ad-", true},
    RuleCase{Kind::domain_keyword, "реклама", true},
    RuleCase{Kind::domain_keyword, "a b", false},
    RuleCase{Kind::domain_keyword, "a\u00a0b", false},
    RuleCase{Kind::domain_keyword, "a\u2028b", false},
    RuleCase{Kind::domain_keyword, "a/b", false},
    RuleCase{Kind::domain_keyword, "a?b", false},
    RuleCase{Kind::domain_keyword, "a#b", false},
    RuleCase{Kind::domain_keyword, "a:b", false},
    RuleCase{Kind::domain_keyword, "a@b", false},
    RuleCase{Kind::domain_keyword, "a\tb", false},
    RuleCase{Kind::domain_keyword, "a\u200bb", false},
    RuleCase{Kind::domain_keyword, "Tracker", false},
    RuleCase{Kind::ip_cidr, "10.0.0.1", true},
    RuleCase{Kind::ip_cidr, "fe80::1", true},
    RuleCase{Kind::ip_cidr, "10.0.0.0/8", false},
    RuleCase{Kind::ip_cidr, "FE80::1", false},
    RuleCase{Kind::ip_cidr, "fe80::1%en0", false},
    RuleCase{Kind::ip_cidr, "10.0.0", false},
    RuleCase{Kind::set, "ads", true},
    RuleCase{Kind::set, "ru-ip", true},
    RuleCase{Kind::set, "google", true},
    RuleCase{Kind::set, "private", false},
    RuleCase{Kind::set, "allow", false},
    RuleCase{Kind::set, "ADS", false},
    RuleCase{Kind::set, "porn", false}));

std::vector<TrafficRule> manyRules(std::size_t n) {
    std::vector<TrafficRule> rules;
    // The index makes each value different, so the duplicate check cannot be what refuses a long
    // list.
    for (std::size_t i = 0; i < n; ++i) rules.push_back({Kind::domain, "host" + std::to_string(i) + ".example", Action::vpn});
    return rules;
}

TEST(ValidateList, CountLimit) {
    // No rules at all is a valid list; the limit lies between 200 and 201.
    EXPECT_TRUE(accepted({}));
    EXPECT_TRUE(accepted(manyRules(200)));
    EXPECT_FALSE(accepted(manyRules(201)));
}

TEST(ValidateList, OneValueOfOneKindHasOneAction) {
    EXPECT_FALSE(accepted({{Kind::domain, "example.com", Action::direct}, {Kind::domain, "example.com", Action::vpn}}));
    // The second rule repeats the first exactly and is still refused: kind and value form the key,
    // and the action does not count. The same value under another kind, as in the next lines, is
    // no repetition.
    EXPECT_FALSE(accepted({{Kind::domain, "example.com", Action::vpn}, {Kind::domain, "example.com", Action::vpn}}));
    EXPECT_TRUE(accepted({{Kind::domain, "example.com", Action::direct}, {Kind::domain_suffix, "example.com", Action::vpn}}));
    EXPECT_TRUE(accepted({{Kind::domain_keyword, "ads", Action::block}, {Kind::set, "ads", Action::block}}));
}

TEST(ValidateList, SkipRulesAreStillChecked) {
    EXPECT_TRUE(accepted({{Kind::domain, "example.com", Action::skip}}));
    // A skip rule is never routed, but its value must be valid all the same; the underscore fails
    // the list.
    EXPECT_FALSE(accepted({{Kind::domain, "example.com", Action::skip}, {Kind::domain, "bad_host", Action::skip}}));
}

TEST(ValidateList, LaterBadRuleFailsTheList) {
    auto rules = manyRules(10);
    // Ten good rules come first, so validation must reach the end. Only the prefix length makes
    // this value unacceptable.
    rules.push_back({Kind::ip_cidr, "10.0.0.0/8", Action::direct});
    EXPECT_FALSE(accepted(rules));
}

}  // namespace
}  // namespace velmor
