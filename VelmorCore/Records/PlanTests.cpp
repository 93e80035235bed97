/*
 * Pins the JSON form of Plan through literal texts: a minimal plan with the required keys and a
 * full one with every key. Most tests decode one of them, change a single thing and check the
 * result, so a failure points at that one field. Written output is compared as exact text, which
 * makes key order and compact spacing part of what is tested.
 */
#include "Records/Plan.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Shared by both plan texts. Its keys must stay in the order the endpoint writes them, because
// whole plans are compared with it character by character.
constexpr const char* endpointText =
    R"({"name":"Амстердам","host":"a.example","port":443,"type":"vless",)"
    R"("properties":{"uuid":"6f1c2e0a-1b2c-4d3e-8f90-a1b2c3d4e5f6"},"tls":true,"sni":"cdn.example"})";

std::string minimalText() {
    return std::string(R"({"endpoint":)") + endpointText + R"(,"proxy":false,"auto":true})";
}

// The key is the base64 of 32 bytes counting up from 0 to 31, so each byte equals its index and a
// shifted or cut decoding shows at either end.
std::string fullText() {
    return std::string(R"({"endpoint":)") + endpointText +
           R"(,"proxy":true,"auto":false,"gatewayKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
           R"("trafficRules":[{"type":"domain_suffix","value":"example.com","action":"direct"},)"
           R"({"type":"set","value":"ads","action":"block"}],"localNetworks":["192.168.50.0/24","10.8.0.0/16"]})";
}

Plan minimal() { return Plan::fromJson(json::parse(minimalText())); }

TEST(Plan, WithoutOptionalsWritesTheThreeRequiredKeys) {
    auto plan = minimal();
    EXPECT_EQ(plan.endpoint.host, "a.example");
    EXPECT_EQ(plan.endpoint.sni, "cdn.example");
    EXPECT_FALSE(plan.proxy);
    EXPECT_TRUE(plan.auto_);
    EXPECT_FALSE(plan.gatewayKey);
    EXPECT_FALSE(plan.trafficRules);
    EXPECT_FALSE(plan.localNetworks);
    // Also proves that absent optionals leave no key behind, not even a null.
    EXPECT_EQ(json::write(plan.toJson()), minimalText());
}

TEST(Plan, EveryFieldRoundTripsInKeyOrder) {
    auto plan = Plan::fromJson(json::parse(fullText()));
    ASSERT_TRUE(plan.gatewayKey);
    ASSERT_EQ(plan.gatewayKey->size(), 32u);
    EXPECT_EQ((*plan.gatewayKey)[0], 0);
    EXPECT_EQ((*plan.gatewayKey)[31], 31);
    ASSERT_TRUE(plan.trafficRules);
    ASSERT_EQ(plan.trafficRules->size(), 2u);
    EXPECT_EQ((*plan.trafficRules)[0],
              (TrafficRule{TrafficRule::Kind::domain_suffix, "example.com", TrafficRule::Action::direct}));
    EXPECT_EQ((*plan.trafficRules)[1], (TrafficRule{TrafficRule::Kind::set, "ads", TrafficRule::Action::block}));
    EXPECT_EQ(plan.localNetworks, (std::vector<std::string>{"192.168.50.0/24", "10.8.0.0/16"}));
    EXPECT_EQ(json::write(plan.toJson()), fullText());
    // The text comparison above covers writing; this one covers equality of the decoded plans,
    // field by field.
    EXPECT_EQ(Plan::fromJson(json::parse(json::write(plan.toJson()))), plan);
}

// Null and a missing key mean the same for the three optionals. "Proxy" differs from "proxy" only
// in case and holds a number, so the plan decodes only if keys match exactly and unknown ones are
// ignored.
TEST(Plan, NullOptionalsAndUnknownKeysReadAsAbsent) {
    auto plan = Plan::fromJson(json::parse(std::string(R"({"endpoint":)") + endpointText +
                                           R"(,"proxy":false,"auto":true,"gatewayKey":null,"trafficRules":null,)"
                                           R"("localNetworks":null,"Proxy":7})"));
    EXPECT_EQ(plan, minimal());
}

class PlanRefused : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Each row removes (empty replacement) or replaces one key of the full plan.
TEST_P(PlanRefused, FailsToDecode) {
    // A fresh copy for each row, so the edits don't add up.
    auto value = json::parse(fullText());
    auto [key, replacement] = GetParam();
    if (std::string(replacement).empty()) value.erase(key);
    else value[key] = json::parse(replacement);
    EXPECT_THROW(Plan::fromJson(value), json::DecodeError) << key << " " << replacement;
}

// Required keys refuse both removal and null, and nothing is coerced: 1 and "true" are no
// booleans. "A@EC" has a character outside base64, and "AAE" lacks its padding. A rule list fails
// as a bare object, or when one rule has an unknown or missing action.
INSTANTIATE_TEST_SUITE_P(
    Fields, PlanRefused,
    ::testing::Values(std::pair{"endpoint", ""}, std::pair{"proxy", ""}, std::pair{"auto", ""},
                      std::pair{"auto", "null"}, std::pair{"proxy", "1"}, std::pair{"auto", "\"true\""},
                      std::pair{"endpoint", R"({"name":"x"})"}, std::pair{"endpoint", "[]"},
                      std::pair{"gatewayKey", R"("A@EC")"}, std::pair{"gatewayKey", "\"AAE\""},
                      std::pair{"gatewayKey", "[0,1]"},
                      std::pair{"trafficRules", R"({"type":"domain","value":"a.b","action":"vpn"})"},
                      std::pair{"trafficRules", R"([{"type":"domain","value":"a.b","action":"tunnel"}])"},
                      std::pair{"trafficRules", R"([{"type":"domain","value":"a.b"}])"},
                      std::pair{"localNetworks", "\"10.0.0.0/8\""}, std::pair{"localNetworks", "[10]"}));

TEST(Plan, NullTrafficRulesGiveNoRules) {
    auto value = json::parse(fullText());
    value["trafficRules"] = nullptr;
    auto plan = Plan::fromJson(value);
    EXPECT_FALSE(plan.trafficRules);
    // The null affects its own key alone; the networks beside it are still read.
    EXPECT_TRUE(plan.localNetworks);
}

TEST(Plan, GatewayKeyIsStoredAsGiven) {
    // Only decoding is checked here; the length of the key is the gateway code's business.
    auto value = json::parse(fullText());
    // Four base64 characters give three bytes: 0, 1, 2.
    value["gatewayKey"] = "AAEC";
    EXPECT_EQ(Plan::fromJson(value).gatewayKey, (std::vector<std::uint8_t>{0, 1, 2}));
}

// Each block changes one field of a copy, so that field alone must make the plans unequal.
TEST(Plan, EqualityTellsAbsentFromEmptyAndKeepsOrder) {
    auto base = Plan::fromJson(json::parse(fullText()));
    EXPECT_EQ(base, Plan::fromJson(json::parse(fullText())));

    auto reordered = base;
    // The same two networks swapped: lists compare by position, not as sets.
    reordered.localNetworks = std::vector<std::string>{"10.8.0.0/16", "192.168.50.0/24"};
    EXPECT_NE(reordered, base);

    auto plain = minimal();
    auto emptyNetworks = plain;
    emptyNetworks.localNetworks = std::vector<std::string>{};
    EXPECT_NE(emptyNetworks, plain);
    const auto emptyNetworksText =
        std::string(R"({"endpoint":)") + endpointText + R"(,"proxy":false,"auto":true,"localNetworks":[]})";
    EXPECT_EQ(json::write(emptyNetworks.toJson()), emptyNetworksText);
    EXPECT_EQ(Plan::fromJson(json::parse(emptyNetworksText)), emptyNetworks);
    // The difference must survive the text as well: [] reads back as an empty list, a missing key
    // as none.
    EXPECT_NE(Plan::fromJson(json::parse(emptyNetworksText)), Plan::fromJson(json::parse(minimalText())));

    auto emptyRules = plain;
    emptyRules.trafficRules = std::vector<TrafficRule>{};
    EXPECT_NE(emptyRules, plain);

    auto emptyKey = plain;
    emptyKey.gatewayKey = std::vector<std::uint8_t>{};
    EXPECT_NE(emptyKey, plain);
    // An empty key makes the round trip too, without turning into an absent one.
    EXPECT_EQ(Plan::fromJson(json::parse(json::write(emptyKey.toJson()))), emptyKey);

    auto renamed = plain;
    renamed.endpoint.name = "Другой";
    EXPECT_NE(renamed, plain);

    auto flipped = plain;
    flipped.auto_ = false;
    EXPECT_NE(flipped, plain);
}

}  // namespace
}  // namespace velmor
