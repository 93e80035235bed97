/*
 * Checks how TrafficRule::policy turns a list of user rules into sing-box route rules and the
 * rule-set entries they refer to. Each table row gives the rules, the expected route rules as JSON
 * text and the expected list names, and one parameterised test compares them against a sound
 * package. The separate tests cover when the package folder is read at all and which rules or
 * damaged files make the call throw Failure::rules.
 */
#include <gtest/gtest.h>

#include "Rules/TrafficRule.h"
#include "Support/Failure.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using Kind = TrafficRule::Kind;
using Action = TrafficRule::Action;

// Wraps the values in one JSON array. Expected texts must therefore spell the keys of each object
// in alphabetical order and without spaces, or equal rules would compare as different.
std::string written(const std::vector<json::Value>& values) { return json::write(json::Value(values)); }

struct PolicyCase {
    std::string name;
    std::vector<TrafficRule> rules;
    std::string routeRules;          // the route rules, as compact sorted JSON
    std::vector<std::string> lists;  // the lists whose rule-set entries come back, in order
};

class PolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTable, RouteRulesAndSets) {
    testing::ReleasePackage package;
    const auto& c = GetParam();
    auto policy = TrafficRule::policy(c.rules, package.folder);
    EXPECT_EQ(written(policy.rules), c.routeRules);
    std::vector<std::string> tags;
    for (const auto& set : policy.sets) tags.push_back(set["tag"].get<std::string>());
    std::vector<std::string> expected;
    for (const auto& name : c.lists) expected.push_back("velmor-" + name);
    EXPECT_EQ(tags, expected);
    // load sorts the names it is given, so this comparison proves the content of the entries,
    // while the tag comparison above proves their order.
    EXPECT_EQ(policy.sets, TrafficRule::load(c.lists, package.folder));
}

// The rule that leads the route rules once at least one rule is active. Without a list, private
// addresses are matched by ip_is_private; as soon as a list is used, the velmor-private set takes
// that place and must be loaded too.
const std::string privateDirect = R"({"ip_is_private":true,"outbound":"velmor-direct"})";
const std::string privateSetDirect = R"({"outbound":"velmor-direct","rule_set":["velmor-private"]})";

// direct and vpn become outbounds, block becomes a reject action, and skip leaves neither a route
// rule nor a list. Blocking "ads" gives a logical rule: in velmor-ads and not in velmor-allow. A
// host in both lists is thus not rejected by it, and "allow" is loaded although no user rule names
// it. In the last row "ru-ip" is also a domain suffix, which has no bearing on the lists.
INSTANTIATE_TEST_SUITE_P(Table, PolicyTable, ::testing::Values(
    PolicyCase{"Empty", {}, "[]", {}},
    PolicyCase{"OnlySkip", {{Kind::domain, "a.com", Action::skip}, {Kind::set, "ru", Action::skip}}, "[]", {}},
    PolicyCase{"EveryMatchKindAndAction",
               {{Kind::domain, "a.com", Action::direct},
                {Kind::domain_suffix, "b.com", Action::vpn},
                {Kind::domain_keyword, "track", Action::block},
                {Kind::ip_cidr, "10.1.2.3", Action::vpn},
                {Kind::ip_cidr, "fe80::1", Action::direct}},
               "[" + privateDirect + R"(,{"domain":["a.com"],"outbound":"velmor-direct"})"
                   R"(,{"domain_suffix":["b.com"],"outbound":"personal"})"
                   R"(,{"action":"reject","domain_keyword":["track"]})"
                   R"(,{"ip_cidr":["10.1.2.3"],"outbound":"personal"})"
                   R"(,{"ip_cidr":["fe80::1"],"outbound":"velmor-direct"})" "]",
               {}},
    PolicyCase{"OneListThroughTheTunnel", {{Kind::set, "ru", Action::vpn}},
               "[" + privateSetDirect + R"(,{"outbound":"personal","rule_set":["velmor-ru"]})" "]",
               {"private", "ru"}},
    PolicyCase{"AdsBlockedSaveTheAllowList", {{Kind::set, "ads", Action::block}},
               "[" + privateSetDirect +
                   R"(,{"action":"reject","mode":"and","rules":[{"rule_set":["velmor-ads"]},)"
                   R"({"invert":true,"rule_set":["velmor-allow"]}],"type":"logical"}])",
               {"ads", "allow", "private"}},
    PolicyCase{"OrderKeptSkipDropped",
               {{Kind::set, "youtube", Action::direct},
                {Kind::domain, "x.org", Action::skip},
                {Kind::domain, "y.org", Action::block},
                {Kind::set, "ai", Action::vpn},
                {Kind::set, "google", Action::skip}},
               "[" + privateSetDirect + R"(,{"outbound":"velmor-direct","rule_set":["velmor-youtube"]})"
                   R"(,{"action":"reject","domain":["y.org"]})"
                   R"(,{"outbound":"personal","rule_set":["velmor-ai"]})" "]",
               {"ai", "private", "youtube"}},
    PolicyCase{"SameListForTwoRulesLoadsOnce",
               {{Kind::set, "ru-ip", Action::direct}, {Kind::set, "external", Action::vpn},
                {Kind::domain_suffix, "ru-ip", Action::vpn}},
               "[" + privateSetDirect + R"(,{"outbound":"velmor-direct","rule_set":["velmor-ru-ip"]})"
                   R"(,{"outbound":"personal","rule_set":["velmor-external"]})"
                   R"(,{"domain_suffix":["ru-ip"],"outbound":"personal"})" "]",
               {"external", "private", "ru-ip"}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// Only whether policy throws matters here, so its result is dropped. A Failure other than rules
// counts as refused but fails the test.
bool refused(const std::vector<TrafficRule>& rules, const std::filesystem::path& folder) {
    try {
        TrafficRule::policy(rules, folder);
        return false;
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::rules);
        return true;
    }
}

TEST(Policy, RulesWithoutListsNeverReadTheFolder) {
    // The folder does not exist, so an attempt to prove the package would throw; a normal return
    // shows that it was not tried.
    auto policy = TrafficRule::policy({{Kind::domain, "a.com", Action::vpn}}, "/nonexistent/velmor-rules/none");
    EXPECT_TRUE(policy.sets.empty());
    EXPECT_EQ(written(policy.rules), "[" + privateDirect + R"(,{"domain":["a.com"],"outbound":"personal"}])");
    // A skipped set rule counts as no list at all, so even here the folder is not needed.
    EXPECT_TRUE(TrafficRule::policy({{Kind::set, "ru", Action::skip}}, "/nonexistent").rules.empty());
}

TEST(Policy, InvalidRulesAreRefusedBeforeAnything) {
    testing::ReleasePackage package;
    // The first rule is fine and the second would be dropped as skip, yet its capital letter fails
    // the whole list: validation covers skipped rules too.
    EXPECT_TRUE(refused({{Kind::set, "ru", Action::vpn}, {Kind::domain, "Bad.com", Action::skip}}, package.folder));
    // "allow" is in the package, but it is not among the lists a user may name.
    EXPECT_TRUE(refused({{Kind::set, "allow", Action::direct}}, package.folder));
}

TEST(Policy, DamagedListFailsAlthoughRulesAreValid) {
    testing::ReleasePackage package;
    package.writeList("ru", "changed");
    EXPECT_TRUE(refused({{Kind::set, "ru", Action::vpn}}, package.folder));
    // Same folder, with "ru" still damaged: only the lists a policy uses are proven, so a rule on
    // "ai" goes through.
    EXPECT_NO_THROW(TrafficRule::policy({{Kind::set, "ai", Action::vpn}}, package.folder));
    // No rule names "allow", but blocking "ads" depends on it, so its absence must fail the policy
    // rather than block without exceptions.
    std::filesystem::remove(package.folder / "sing-box/allow.srs");
    EXPECT_TRUE(refused({{Kind::set, "ads", Action::block}}, package.folder));
    EXPECT_TRUE(refused({{Kind::set, "ai", Action::vpn}}, "/nonexistent"));
}

}  // namespace
}  // namespace velmor
