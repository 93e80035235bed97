/*
 * Tests the policy from three sides: built from a plan, checked by validate(), and carried through
 * JSON. The helpers build rules and plans from short JSON texts, and failureOf turns a throw into
 * a value that can be compared. Many cases are wrong in more than one way on purpose, because the
 * order of the checks decides which Failure is reported.
 */
#include "Protection/Protection.h"

#include <gtest/gtest.h>

#include "Records/Plan.h"
#include "Support/Failure.h"

namespace velmor {
namespace {

// A complete endpoint, needed only because a plan must have one; the policy takes nothing from it.
constexpr const char* endpointText =
    R"({"name":"n","host":"a.example","port":443,"type":"trojan","properties":{"password":"p"},"tls":true})";

TrafficRule rule(const char* text) { return TrafficRule::fromJson(json::parse(text)); }

const TrafficRule goodRule = rule(R"({"type":"domain","value":"example.com","action":"direct"})");
// Differs from goodRule only in the capital E. It decodes without complaint and is refused only
// when the rules are validated, which lets it get as far as the checks under test.
const TrafficRule badRule = rule(R"({"type":"domain","value":"Example.com","action":"direct"})");

// proxy is the proxy-only switch. Rules and networks are optional so that a test can tell an
// absent list from an empty one.
Plan plan(bool proxy, std::optional<std::vector<TrafficRule>> rules,
          std::optional<std::vector<std::string>> networks) {
    return Plan{Endpoint::fromJson(json::parse(endpointText)), proxy, false, std::nullopt, std::move(rules),
                std::move(networks)};
}

// Returns the Failure that the operation throws; an exception of another type passes through and
// fails the test.
Failure failureOf(auto&& operation) {
    try {
        operation();
    } catch (Failure f) {
        return f;
    }
    // Records the error without leaving, as FAIL() cannot be used in a function that returns a
    // value. The value returned next only lets the caller's comparison finish.
    ADD_FAILURE() << "no failure thrown";
    return Failure::invalid;
}

TEST(Protection, ProxyOnlyPlanIsRefusedWhateverItCarries) {
    for (auto mode : {ProtectionMode::smart, ProtectionMode::strict}) {
        EXPECT_EQ(failureOf([&] { Protection(mode, plan(true, std::nullopt, std::nullopt)); }), Failure::protection);
        EXPECT_EQ(failureOf([&] {
                      Protection(mode, plan(true, std::vector{badRule}, std::vector<std::string>{"10.0.0.1/8"}));
                  }),
                  Failure::protection);
    }
}

TEST(Protection, ModeOffIsRefusedBeforeThePlanIsLookedAt) {
    EXPECT_EQ(failureOf([] { Protection(ProtectionMode::off, plan(false, std::nullopt, std::nullopt)); }),
              Failure::protection);
    EXPECT_EQ(failureOf([] {
                  Protection(ProtectionMode::off, plan(false, std::vector{badRule}, std::vector<std::string>{"x"}));
              }),
              Failure::protection);
}

TEST(Protection, AbsentListsBecomeEmpty) {
    Protection policy(ProtectionMode::strict, plan(false, std::nullopt, std::nullopt));
    // The right side uses the constructor that takes lists, so absent lists must compare equal to
    // empty ones.
    EXPECT_EQ(policy, Protection(ProtectionMode::strict, {}, {}));
    EXPECT_EQ(json::write(policy.toJson()), R"({"mode":"strict","rules":[],"networks":[]})");
}

TEST(Protection, TakesRulesAndNetworksOfTheWholeMacPlan) {
    // A second kind of rule with another action, so that the comparison below also shows that
    // order and content are kept.
    auto blocked = rule(R"({"type":"set","value":"ads","action":"block"})");
    Protection policy(ProtectionMode::smart,
                      plan(false, std::vector{goodRule, blocked}, std::vector<std::string>{"192.168.50.0/24"}));
    EXPECT_EQ(policy.mode, ProtectionMode::smart);
    EXPECT_EQ(policy.rules, (std::vector{goodRule, blocked}));
    EXPECT_EQ(policy.networks, (std::vector<std::string>{"192.168.50.0/24"}));
    EXPECT_NO_THROW(policy.validate());
}

struct Broken {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::vector<TrafficRule> rules;
    std::vector<std::string> networks;
    Failure expected;
};

class ProtectionBroken : public ::testing::TestWithParam<Broken> {};

// Networks are checked before rules, by the policy built from a plan and by validate() alike.
TEST_P(ProtectionBroken, IsRefusedWithTheFirstFailure) {
    const auto& c = GetParam();
    for (auto mode : {ProtectionMode::smart, ProtectionMode::strict}) {
        // The same lists go in by both routes: the plan constructor has to throw by itself, while
        // the plain one accepts them and leaves the throw to validate().
        EXPECT_EQ(failureOf([&] { Protection(mode, plan(false, c.rules, c.networks)); }), c.expected);
        EXPECT_EQ(failureOf([&] { Protection(mode, c.rules, c.networks).validate(); }), c.expected);
    }
    // A policy that is off fails as off, whatever else is wrong.
    EXPECT_EQ(failureOf([&] { Protection(ProtectionMode::off, c.rules, c.networks).validate(); }),
              Failure::protection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectionBroken,
    ::testing::Values(Broken{"hostBits", {goodRule}, {"192.168.1.1/24"}, Failure::localNetwork},
                      Broken{"notPrivate", {}, {"100.64.0.0/10"}, Failure::localNetwork},
                      Broken{"overlap", {}, {"10.0.0.0/8", "10.1.0.0/16"}, Failure::localNetwork},
                      Broken{"badRule", {goodRule, badRule}, {"192.168.1.0/24"}, Failure::rules},
                      Broken{"duplicateRule", {goodRule, goodRule}, {}, Failure::rules},
                      Broken{"both", {badRule}, {"192.168.1.0"}, Failure::localNetwork}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Protection, LockedIsStrictAndEmptyAndValid) {
    const auto& locked = Protection::locked();
    EXPECT_EQ(locked, Protection(ProtectionMode::strict, {}, {}));
    // Equal addresses: each call hands out the same object, not a fresh copy.
    EXPECT_EQ(&locked, &Protection::locked());
    EXPECT_NO_THROW(locked.validate());
}

// Compared byte for byte with the writer's output, so the key order and the absence of spaces
// matter.
constexpr const char* policyText =
    R"({"mode":"smart","rules":[{"type":"domain","value":"example.com","action":"direct"}],)"
    R"("networks":["192.168.50.0/24","10.8.0.0/16"]})";

TEST(Protection, JsonHasTheThreeKeysInOrder) {
    Protection policy(ProtectionMode::smart, {goodRule}, {"192.168.50.0/24", "10.8.0.0/16"});
    EXPECT_EQ(json::write(policy.toJson()), policyText);
    EXPECT_EQ(Protection::fromJson(json::parse(policyText)), policy);
    // Reading is looser than writing: the keys may come in another order, and the unknown key
    // "extra" is ignored.
    EXPECT_EQ(Protection::fromJson(json::parse(
                  R"({"networks":[],"extra":1,"rules":[],"mode":"strict"})")),
              Protection::locked());
}

// Decoding and validating are separate steps, so code that reads a policy must not take a
// successful decode as approval.
TEST(Protection, OffDecodesButDoesNotValidate) {
    auto policy = Protection::fromJson(json::parse(R"({"mode":"off","rules":[],"networks":[]})"));
    EXPECT_EQ(policy.mode, ProtectionMode::off);
    EXPECT_EQ(failureOf([&] { policy.validate(); }), Failure::protection);
}

class ProtectionUndecodable : public ::testing::TestWithParam<const char*> {};

TEST_P(ProtectionUndecodable, FailsToDecode) {
    EXPECT_THROW(Protection::fromJson(json::parse(GetParam())), json::DecodeError) << GetParam();
}

// Covers each of the three keys missing, a null or an object where a list belongs, a mode in the
// wrong case, a number among the networks, a rule without its action, and a top level that is no
// object.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProtectionUndecodable,
    ::testing::Values(R"({"mode":"smart","rules":[]})", R"({"mode":"smart","networks":[]})",
                      R"({"rules":[],"networks":[]})", R"({"mode":"smart","rules":[],"networks":null})",
                      R"({"mode":"smart","rules":null,"networks":[]})", R"({"mode":"Smart","rules":[],"networks":[]})",
                      R"({"mode":"smart","rules":{},"networks":[]})", R"({"mode":"smart","rules":[],"networks":[1]})",
                      R"({"mode":"smart","rules":[{"type":"domain","value":"a.b"}],"networks":[]})", R"([])"));

TEST(Protection, EqualityKeepsListOrder) {
    auto other = rule(R"({"type":"ip_cidr","value":"10.0.0.1","action":"vpn"})");
    // The lists compare element by element, so the same two rules swapped make a different policy.
    EXPECT_NE(Protection(ProtectionMode::smart, {goodRule, other}, {}),
              Protection(ProtectionMode::smart, {other, goodRule}, {}));
    EXPECT_NE(Protection(ProtectionMode::smart, {}, {"10.1.0.0/16", "10.2.0.0/16"}),
              Protection(ProtectionMode::smart, {}, {"10.2.0.0/16", "10.1.0.0/16"}));
    EXPECT_NE(Protection(ProtectionMode::smart, {}, {}), Protection(ProtectionMode::strict, {}, {}));
}

}  // namespace
}  // namespace velmor
