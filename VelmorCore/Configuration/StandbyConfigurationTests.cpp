/*
 * Checks when the standby builder refuses and what it writes when it does not. The table of
 * refusals gives several cases more than one fault, so the reported failure shows which check ran
 * first. The other tests parse the result and mostly look at rules by position, because their
 * order decides what is refused. Apart from the damaged list test, they use a package folder that
 * does not exist, which works as long as no rule names a list.
 */
#include "Configuration/StandbyConfiguration.h"

#include <functional>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/Failures.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using Kind = TrafficRule::Kind;
using Action = TrafficRule::Action;
using testing::homeNetwork;
using testing::splitNetwork;

const std::filesystem::path missingPackage = "/nonexistent/velmor-rules/none";

using testing::failureOf;

// The unknown work state makes conflict() true, which the builder reports as a protection failure.
Network withConflict() {
    auto network = homeNetwork();
    network.work = Work::unknown;
    return network;
}

Network withoutUplink() {
    auto network = homeNetwork();
    network.routes.uplink.reset();
    return network;
}

const std::vector<TrafficRule> badRules = {{Kind::domain_suffix, "bad_name.example", Action::direct}};
const std::vector<std::string> badNetworks = {"10.0.0.0/8", "10.1.0.0/16"};

struct FailureCase {
    std::string name;
    Protection policy;
    Network network;
    Failure expected;
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class StandbyRefusals : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StandbyRefusals, FirstFailingCheckWins) {
    const auto& c = GetParam();
    EXPECT_EQ(failureOf([&] { standby(c.policy, c.network, missingPackage); }), c.expected);
}

// Faults fall away from the second row on: a wrong mode wins over a conflict, bad networks win
// over bad rules, and the last row keeps only a list that the folder cannot supply.
INSTANTIATE_TEST_SUITE_P(
    Precedence, StandbyRefusals,
    ::testing::Values(
        FailureCase{"StrictOnAGoodNetwork", Protection(ProtectionMode::strict, {}, {}), homeNetwork(),
                    Failure::protection},
        FailureCase{"OffBeforeEverything", Protection(ProtectionMode::off, badRules, badNetworks), withConflict(),
                    Failure::protection},
        FailureCase{"Conflict", Protection(ProtectionMode::smart, badRules, badNetworks), withConflict(),
                    Failure::protection},
        FailureCase{"NoUplink", Protection(ProtectionMode::smart, badRules, badNetworks), withoutUplink(),
                    Failure::protection},
        FailureCase{"NetworksBeforeRules", Protection(ProtectionMode::smart, badRules, badNetworks), homeNetwork(),
                    Failure::localNetwork},
        FailureCase{"Rules", Protection(ProtectionMode::smart, badRules, {}), homeNetwork(), Failure::rules},
        FailureCase{"ListWithoutAPackage", Protection(ProtectionMode::smart, {{Kind::set, "ai", Action::direct}}, {}),
                    homeNetwork(), Failure::rules}),
    [](const auto& info) { return info.param.name; });

TEST(Standby, DamagedListFailsAlthoughTheRulesValidate) {
    testing::ReleasePackage package;
    Protection policy(ProtectionMode::smart, {{Kind::set, "ru", Action::direct}}, {});
    EXPECT_NO_THROW(standby(policy, homeNetwork(), package.folder));
    package.writeList("ru", "changed");
    // The same policy was accepted a moment earlier, so the changed file content is the sole cause
    // of this failure.
    EXPECT_EQ(failureOf([&] { standby(policy, homeNetwork(), package.folder); }), Failure::rules);
}

TEST(Standby, TunnelRulesAreRefusedAndDirectRulesResolveOutside) {
    Protection policy(ProtectionMode::smart,
                      {{Kind::domain, "tunnel.example", Action::vpn}, {Kind::domain, "direct.example", Action::direct}},
                      {});
    auto document = json::parse(standby(policy, homeNetwork(), missingPackage));
    const auto& rules = document["route"]["rules"];
    // hijack-dns, sniff, two rejects, the policy rules after its private-address rule, the catch-all.
    ASSERT_EQ(rules.size(), 7u);
    EXPECT_EQ(rules[3], (json::Value{{"domain_regex", json::Value::array({"^[^.]+[.]?$"})}, {"action", "reject"}}));
    // The vpn rule loses its outbound and turns into a reject, while the direct rule after it
    // keeps "velmor-direct".
    EXPECT_EQ(rules[4], (json::Value{{"domain", json::Value::array({"tunnel.example"})}, {"action", "reject"}}));
    EXPECT_EQ(rules[5], (json::Value{{"domain", json::Value::array({"direct.example"})}, {"outbound", "velmor-direct"}}));
    EXPECT_EQ(rules[6], (json::Value{{"action", "reject"}}));
    const auto& dns = document["dns"]["rules"];
    // Two leading rejects, one rule for each policy rule, and the offline catch-all: 2 + 2 + 1.
    ASSERT_EQ(dns.size(), 5u);
    EXPECT_EQ(dns[2], (json::Value{{"domain", json::Value::array({"tunnel.example"})}, {"action", "reject"}}));
    EXPECT_EQ(dns[3], (json::Value{{"domain", json::Value::array({"direct.example"})}, {"server", "outside"}}));
    EXPECT_EQ(dns[4], (json::Value{{"action", "reject"}}));
}

TEST(Standby, ExclusionsHoldAWorkRouteThatIsAlsoLocalOnce) {
    auto network = splitNetwork();
    // This range is now both a work route and a local exclusion, so a plain concatenation would
    // list it twice.
    network.routes.work.insert("192.168.0.0/16");
    auto document = json::parse(standby(Protection(ProtectionMode::smart, {}, {}), network, missingPackage));
    auto excluded = document["inbounds"][0]["route_exclude_address"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "192.168.0.0/16"), 1);
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "10.0.0.0/8"), 1);
    EXPECT_TRUE(std::is_sorted(excluded.begin(), excluded.end()));
    // Sorted text puts equal entries side by side, so no equal neighbours means no duplicate
    // anywhere.
    EXPECT_EQ(std::adjacent_find(excluded.begin(), excluded.end()), excluded.end());
}

// The policy's own networks are refused as they are, even where this network cannot tunnel them.
TEST(Standby, PolicyNetworksAreRefusedUnfiltered) {
    Protection policy(ProtectionMode::smart, {}, {"192.168.1.0/24", "10.8.0.0/16"});
    auto document = json::parse(standby(policy, homeNetwork(), missingPackage));
    // Rule 0 holds both prefixes in the order given, ahead of DNS hijacking, so port 53 inside
    // them is refused as well.
    EXPECT_EQ(document["route"]["rules"][0],
              (json::Value{{"ip_cidr", json::Value::array({"192.168.1.0/24", "10.8.0.0/16"})}, {"action", "reject"}}));
    // 192.168.1.0/24 holds the uplink's own address: it stays outside the standby tun.
    auto excluded = document["inbounds"][0]["route_exclude_address"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "192.168.0.0/16"), 1);
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "10.0.0.0/8"), 0);
}

}  // namespace
}  // namespace velmor
