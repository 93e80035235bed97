/*
 * Builds complete configurations through one helper and checks them from two sides: which failure
 * comes out when a plan, network, address or package is bad, and what the JSON holds when the
 * build succeeds. The parameterised tests run the same check over proxy-only plans and over
 * whole-machine plans on home, office and split networks, since the expected rules differ between
 * them. Successful results are compared either as raw text, where two inputs must give the same
 * bytes, or as parsed documents, where position in the rule list matters.
 */
#include "Configuration/TunnelConfiguration.h"

#include <functional>

#include <gtest/gtest.h>

#include "Rules/RulesServer.h"
#include "Support/Failure.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/Failures.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using Kind = TrafficRule::Kind;
using Action = TrafficRule::Action;
using testing::homeNetwork;
using testing::officeNetwork;
using testing::samplePlan;
using testing::serverAddress;
using testing::splitNetwork;

// A folder that is not there. A build that succeeds with it shows that no list was needed; a build
// that names a list must fail with it.
const std::filesystem::path missingPackage = "/nonexistent/velmor-rules/none";

// Moves the address to the end and gives it a default, so most tests name just the plan and the
// network. A test whose rules use a list has to pass a real package folder, because the default
// one does not exist.
std::string build(const Plan& plan, const Network& network, const std::filesystem::path& rules = missingPackage,
                  bool armed = false, std::string_view address = serverAddress) {
    return configuration(plan, network, address, testing::proxyPort, rules, armed);
}

using testing::failureOf;

// --- Which check refuses first -------------------------------------------------------------

Network withConflict() {
    // The sample home network is otherwise usable, so the full-tunnel route is the one thing that
    // can cause the refusal.
    auto network = homeNetwork();
    network.routes.fullTunnel = true;
    return network;
}

Network withoutUplink() {
    auto network = homeNetwork();
    // The uplink is optional; emptying it leaves the other routes as they were.
    network.routes.uplink.reset();
    return network;
}

Plan badPlan(bool proxy, bool badNetworks, bool badServer, bool badRules) {
    // samplePlan takes the rules before the networks, the reverse of the order of the flags above.
    auto plan = samplePlan(proxy, badRules ? std::vector<TrafficRule>{{Kind::domain, "Upper.Example", Action::direct}}
                                           : std::vector<TrafficRule>{},
                           badNetworks ? std::vector<std::string>{"192.168.50.1/24"} : std::vector<std::string>{});
    if (badServer) plan.endpoint.port = 0;
    return plan;
}

struct FailureCase {
    std::string name;
    Plan plan;
    Network network;
    std::string address;
    Failure expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in place of a
    // dump of the whole struct.
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class Refusals : public ::testing::TestWithParam<FailureCase> {};

// The package is missing and the kill switch armed in each case, so neither can explain a
// difference between two cases.
TEST_P(Refusals, FirstFailingCheckWins) {
    const auto& c = GetParam();
    EXPECT_EQ(failureOf([&] { build(c.plan, c.network, missingPackage, true, c.address); }), c.expected);
}

// The precedence cases keep the later faults in place while the earlier ones are taken away. With
// a conflict, bad networks, port 0 and a bad rule together the answer is path; without the
// conflict and with a good address it is localNetwork; with good networks too it is invalid. The
// last case has a well-formed rule, so its failure comes from the absent package.
INSTANTIATE_TEST_SUITE_P(
    Precedence, Refusals,
    ::testing::Values(
        FailureCase{"ConflictAlone", samplePlan(false), withConflict(), serverAddress, Failure::path},
        FailureCase{"ConflictBeforeEverything", badPlan(false, true, true, true), withConflict(), "10.1.1.1",
                    Failure::path},
        FailureCase{"NoUplink", badPlan(true, true, true, true), withoutUplink(), serverAddress, Failure::path},
        FailureCase{"LocalAddress", badPlan(false, true, true, true), homeNetwork(), "10.1.1.1", Failure::path},
        FailureCase{"HostNameForAddress", badPlan(true, true, true, true), homeNetwork(), "ams.example.net",
                    Failure::path},
        FailureCase{"AddressOfADnsServer", samplePlan(false), homeNetwork(), "192.168.1.1", Failure::path},
        FailureCase{"AddressOnAWorkRoute", samplePlan(false), splitNetwork(), "172.20.1.1", Failure::path},
        FailureCase{"LocalNetworkBeforeServerWholeMachine", badPlan(false, true, true, true), homeNetwork(),
                    serverAddress, Failure::localNetwork},
        FailureCase{"LocalNetworkBeforeServerProxyOnly", badPlan(true, true, true, true), homeNetwork(),
                    serverAddress, Failure::localNetwork},
        FailureCase{"ServerBeforeRules", badPlan(false, false, true, true), homeNetwork(), serverAddress,
                    Failure::invalid},
        FailureCase{"Rules", badPlan(true, false, false, true), officeNetwork(), serverAddress, Failure::rules},
        FailureCase{"ListWithoutAPackage", samplePlan(false, {{Kind::set, "ru", Action::vpn}}), homeNetwork(),
                    serverAddress, Failure::rules}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelConfiguration, DamagedListFailsAlthoughTheRulesValidate) {
    testing::ReleasePackage package;
    auto plan = samplePlan(false, {{Kind::set, "youtube", Action::vpn}});
    // The intact package has to pass first, otherwise the failure below could come from the rule
    // itself and not from the changed list.
    EXPECT_NO_THROW(build(plan, homeNetwork(), package.folder));
    package.writeList("youtube", "changed");
    // Same plan and same folder as before, so the list contents must be checked again on this
    // build; a result remembered from the first one would hide the change.
    EXPECT_EQ(failureOf([&] { build(plan, homeNetwork(), package.folder); }), Failure::rules);
}

// --- Where the rules-server rule stands ----------------------------------------------------

const json::Value rulesServerRule = {{"inbound", json::Value::array({"local"})},
                                     {"domain", json::Value::array({rulesHost})},
                                     {"port", 443},
                                     {"network", "tcp"},
                                     {"outbound", "personal"}};

// One mode of operation and the rule expected right behind the rules-server rule, which pins down
// the order of the groups that follow it.
struct PlaceCase {
    std::string name;
    Plan plan;
    Network network;
    bool armed;
    json::Value second;  // the rule after it; null when it is the only one
    friend void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }
};

class RulesServerRule : public ::testing::TestWithParam<PlaceCase> {};

// Needs a real package because some cases name the "ads" list. The host name's first and last
// positions in the written rules are compared at the end: equal positions mean one occurrence.
TEST_P(RulesServerRule, AlwaysFirst) {
    testing::ReleasePackage package;
    const auto& c = GetParam();
    auto document = json::parse(build(c.plan, c.network, package.folder, c.armed));
    EXPECT_EQ(testing::documentProblems(document), std::vector<std::string>{});
    const auto& rules = document["route"]["rules"];
    // Stops the test here on an empty list, since the next line reads element 0.
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules[0], rulesServerRule);
    // A null second rule is a claim of its own: the list must then hold exactly one entry.
    if (c.second.is_null())
        EXPECT_EQ(rules.size(), 1u);
    else
        EXPECT_EQ(rules.at(1), c.second);
    // It is the only rule that names the rules server.
    EXPECT_EQ(json::write(rules).find(rulesHost), json::write(rules).rfind(rulesHost));
}

// Two rules that need different handling, a keyword match and a list from the package, so tests
// using them must supply a package with "ads".
const std::vector<TrafficRule> tunnelEverything = {{Kind::domain_keyword, "a", Action::vpn},
                                                   {Kind::set, "ads", Action::block}};
const json::Value tunnelledLab = {{"ip_cidr", json::Value::array({"192.168.50.0/24"})}, {"outbound", "personal"}};
// Port 53 traffic entering through the "mac" inbound goes to sing-box's own DNS handling. It is
// expected where the tunnel does the resolving.
const json::Value hijack = {{"inbound", json::Value::array({"mac"})}, {"port", 53}, {"action", "hijack-dns"}};

// The same plain whole-machine plan gives one rule on the office network and a DNS hijack on the
// home network, so it is the network that decides who resolves names. Adding traffic rules on the
// office network brings in a rule that sends the "local" inbound to "personal" before them.
INSTANTIATE_TEST_SUITE_P(
    Modes, RulesServerRule,
    ::testing::Values(
        PlaceCase{"ProxyOnly", samplePlan(true), homeNetwork(), false,
                  {{"domain_suffix", json::Value::array({"local", "localhost", "home.arpa", "in-addr.arpa",
                                                         "ip6.arpa"})},
                   {"outbound", "system"}}},
        PlaceCase{"ProxyOnlyWithNetworksAndRules", samplePlan(true, tunnelEverything, {"192.168.50.0/24"}),
                  homeNetwork(), false, tunnelledLab},
        PlaceCase{"SystemResolverAlone", samplePlan(false), officeNetwork(), false, nullptr},
        PlaceCase{"SystemResolverWithRules", samplePlan(false, tunnelEverything), officeNetwork(), false,
                  {{"inbound", json::Value::array({"local"})}, {"outbound", "personal"}}},
        PlaceCase{"TunnelResolver", samplePlan(false), homeNetwork(), false, hijack},
        PlaceCase{"TunnelResolverWithNetworks", samplePlan(false, tunnelEverything, {"192.168.50.0/24"}),
                  splitNetwork(), true, tunnelledLab}),
    [](const auto& info) { return info.param.name; });

// The .invalid top-level domain is reserved and never delegated, so public DNS has no real host
// under this name.
TEST(TunnelConfiguration, RulesServerIsUnderTheReservedDomain) { EXPECT_TRUE(rulesHost.ends_with(".invalid")); }

// --- Rules that change nothing -------------------------------------------------------------

struct SameCase {
    std::string name;
    Plan plan;
    Network network;
    bool armed;
    friend void PrintTo(const SameCase& c, std::ostream* out) { *out << c.name; }
};

class SkipOnly : public ::testing::TestWithParam<SameCase> {};

// Skip rules still have to be valid, but the package is never read for them.
TEST_P(SkipOnly, BuildsThePlanWithoutRules) {
    const auto& c = GetParam();
    auto skipping = c.plan;
    // One skip rule names a list and the other a domain, so both kinds are shown to leave no
    // trace.
    skipping.trafficRules = {{Kind::set, "ads", Action::skip}, {Kind::domain, "a.example", Action::skip}};
    auto without = c.plan;
    // Compares against a plan with no rule list at all, which is a different state from an empty
    // list.
    without.trafficRules.reset();
    auto built = build(skipping, c.network, missingPackage, c.armed);
    EXPECT_EQ(built, build(without, c.network, missingPackage, c.armed));
    // Equality alone would also hold if both builds contained these strings, so their absence is
    // checked separately.
    EXPECT_EQ(built.find("sniff"), std::string::npos);
    EXPECT_EQ(built.find("velmor-direct"), std::string::npos);

    // The capital letter makes the rule malformed. Having no effect on the output does not exempt
    // a skip rule from validation.
    skipping.trafficRules->push_back({Kind::domain, "A.example", Action::skip});
    EXPECT_EQ(failureOf([&] { build(skipping, c.network, missingPackage, c.armed); }), Failure::rules);
}

INSTANTIATE_TEST_SUITE_P(Modes, SkipOnly,
                         ::testing::Values(SameCase{"ProxyOnly", samplePlan(true), homeNetwork(), false},
                                           SameCase{"SystemResolver", samplePlan(false), officeNetwork(), false},
                                           SameCase{"TunnelResolverProtected", samplePlan(false), splitNetwork(),
                                                    true}),
                         [](const auto& info) { return info.param.name; });

// Each case is built with the flag on and off, and the two texts must match byte for byte.
class ArmedFlag : public ::testing::TestWithParam<SameCase> {};

// Only a whole-machine tunnel that resolves through itself has a DNS section to protect.
TEST_P(ArmedFlag, ChangesNothingWithoutTheTunnelResolver) {
    testing::ReleasePackage package;
    const auto& c = GetParam();
    EXPECT_EQ(build(c.plan, c.network, package.folder, true), build(c.plan, c.network, package.folder, false));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ArmedFlag,
    ::testing::Values(SameCase{"ProxyOnly", samplePlan(true), homeNetwork(), true},
                      SameCase{"ProxyOnlyWithRules", samplePlan(true, tunnelEverything), splitNetwork(), true},
                      SameCase{"SystemResolver", samplePlan(false), officeNetwork(), true},
                      SameCase{"SystemResolverWithRules", samplePlan(false, tunnelEverything), officeNetwork(), true}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelConfiguration, ArmedTunnelResolverGetsTheProtectedSection) {
    auto plain = json::parse(build(samplePlan(false), homeNetwork(), missingPackage, false));
    auto armed = json::parse(build(samplePlan(false), homeNetwork(), missingPackage, true));
    // With protection armed, names that no DNS rule claims go to the server tagged "public", and
    // "outside" is the first of two servers.
    EXPECT_EQ(armed["dns"]["final"], "public");
    EXPECT_EQ(armed["dns"]["servers"].size(), 2u);
    EXPECT_EQ(armed["dns"]["servers"][0]["tag"], "outside");
    // The DNS sections are expected to differ, so they are removed before the rest is compared.
    // This has to follow the checks above, which read that section.
    armed.erase("dns");
    plain.erase("dns");
    EXPECT_EQ(armed, plain);
}

// --- Names from the network ----------------------------------------------------------------

TEST(TunnelConfiguration, OnlyWellFormedWorkDomainsReachTheLists) {
    auto network = splitNetwork();
    // One of these seven names is usable. The others are empty, hold a space or a quote, start
    // with a hyphen, end with a dot or carry a wildcard, and must be dropped without failing the
    // build.
    network.domains = {"corp.example", "", "a b.example", "x\"y.example", "-bad.example", "trailing.example.",
                       "*.corp.example"};
    auto document = json::parse(build(samplePlan(false, {{Kind::domain, "a.example", Action::direct}}), network));
    // The order counts: the five fixed local suffixes come first, then the surviving work domain.
    const json::Value expected = json::Value::array({"local", "localhost", "home.arpa", "in-addr.arpa", "ip6.arpa",
                                                     "corp.example"});
    EXPECT_EQ(document["dns"]["rules"][0]["domain_suffix"], expected);
    // Counts route rules with more than one suffix; a rule with a single suffix is passed over, as
    // the local list has six here. The count also catches a list that is missing, which the loop
    // alone would let through.
    int lists = 0;
    for (const auto& rule : document["route"]["rules"])
        if (rule.contains("domain_suffix") && rule["domain_suffix"].size() > 1) {
            EXPECT_EQ(rule["domain_suffix"], expected);
            ++lists;
        }
    EXPECT_EQ(lists, 1);
}

}  // namespace
}  // namespace velmor
