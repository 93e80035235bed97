/*
 * Checks the list of internal names and the DNS section built from route rules. The table feeds
 * protectedDNS route rules as JSON text and compares the whole section with one assembled from the
 * case, so an extra or misplaced rule fails as well as a missing one. The EveryKind rows share one
 * input, which shows how the tunnel's state alone changes the outcome.
 */
#include "Configuration/NetworkDns.h"

#include <gtest/gtest.h>

#include "TestSupport/ConfigurationSamples.h"

namespace velmor {
namespace {

using testing::homeNetwork;

TEST(InternalNames, FixedNamesThenWorkDomainsInTextOrder) {
    auto network = homeNetwork();
    // Given in reverse, to show that the order comes from the set and not from insertion.
    network.domains = {"zeta.example", "alpha.example"};
    EXPECT_EQ(internalNames(network), (std::vector<std::string>{"local", "localhost", "home.arpa", "in-addr.arpa",
                                                                "ip6.arpa", "alpha.example", "zeta.example"}));
}

// A network may publish anything; a malformed or empty suffix would widen a reject or route list.
TEST(InternalNames, MalformedDomainsAreLeftOut) {
    auto network = homeNetwork();
    // Each entry but the last two breaks a name in one way: empty, a lone dot, an empty label, a
    // trailing dot, an underscore, a space, a non-ASCII letter. The valid "local" repeats a fixed
    // name and is still appended, so the result may hold a duplicate.
    network.domains = {"", ".", "corp..example", "corp.example.", "_ldap.corp", "corp example", "корп.example",
                       "lab.corp.example", "local"};
    EXPECT_EQ(internalNames(network), (std::vector<std::string>{"local", "localhost", "home.arpa", "in-addr.arpa",
                                                                "ip6.arpa", "lab.corp.example", "local"}));
}

// Takes the first place in a rule list, which protectedDNS skips.
const char* const privateRule = R"({"ip_is_private":true,"outbound":"velmor-direct"})";
// The two rejects that open the section when the network adds no work domains. The text has no
// trailing comma, so the test adds one only when the case has rules.
const char* const leading =
    R"({"action":"reject","domain_suffix":["local","localhost","home.arpa","in-addr.arpa","ip6.arpa"]},)"
    R"({"action":"reject","domain_regex":["^[^.]+[.]?$"]})";

struct DnsCase {
    std::string name;
    std::string routeRules;  // JSON array
    bool online;
    std::string rules;  // the DNS rules after the two leading reject rules, JSON array text without brackets
    friend void PrintTo(const DnsCase& c, std::ostream* out) { *out << c.name; }
};

class ProtectedDns : public ::testing::TestWithParam<DnsCase> {};

TEST_P(ProtectedDns, RulesServersAndFinal) {
    const auto& c = GetParam();
    auto routeRules = json::parse(c.routeRules).get<std::vector<json::Value>>();
    auto section = protectedDNS(homeNetwork(), routeRules, c.online, "en7");

    // Built as text in step with the code: the tunnel server appears only online, the final
    // catch-all only offline.
    std::string servers = R"([{"bind_interface":"en7","server":"1.1.1.1","tag":"outside","type":"udp"})";
    if (c.online) servers += R"(,{"detour":"personal","server":"1.1.1.1","tag":"public","type":"udp"})";
    servers += "]";
    std::string rules = std::string("[") + leading + (c.rules.empty() ? "" : ",") + c.rules;
    if (!c.online) rules += R"(,{"action":"reject"})";
    rules += "]";
    const json::Value expected = {{"servers", json::parse(servers)},
                                  {"rules", json::parse(rules)},
                                  {"final", c.online ? "public" : "outside"}};
    EXPECT_EQ(section, expected) << json::write(section);
}

// Covers the branches of the loop in protectedDNS. The single address and the lone "velmor-ru-ip"
// set vanish, the pair of sets survives, and the last two, one with an unknown outbound and one
// with none, end in a reject. That reject overwrites the "route" action of the former.
const std::string mixed =
    std::string("[") + privateRule +
    R"(,{"domain":["direct.example"],"outbound":"velmor-direct"})"
    R"(,{"domain_suffix":["tunnel.example"],"outbound":"personal"})"
    R"(,{"domain_keyword":["ads"],"action":"reject"})"
    R"(,{"ip_cidr":["203.0.113.9"],"outbound":"velmor-direct"})"
    R"(,{"outbound":"velmor-direct","rule_set":["velmor-ru-ip"]})"
    R"(,{"outbound":"velmor-direct","rule_set":["velmor-ru-ip","velmor-ru"]})"
    R"(,{"outbound":"personal","rule_set":["velmor-youtube"]})"
    R"(,{"type":"logical","mode":"and","rules":[{"rule_set":["velmor-ads"]},{"rule_set":["velmor-allow"],"invert":true}],"action":"reject"})"
    R"(,{"domain":["other.example"],"outbound":"elsewhere","action":"route"})"
    R"(,{"domain":["bare.example"]})"
    "]";

// Of the ten rules after the first, eight come out in both EveryKind rows; offline, the two tunnel
// rules change from the "public" server to a reject.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectedDns,
    ::testing::Values(
        DnsCase{"NoRulesOnline", "[]", true, ""},
        DnsCase{"NoRulesOffline", "[]", false, ""},
        DnsCase{"OnlyThePrivateRuleOnline", std::string("[") + privateRule + "]", true, ""},
        DnsCase{"OnlyThePrivateRuleOffline", std::string("[") + privateRule + "]", false, ""},
        // The first rule is skipped whatever it holds.
        DnsCase{"FirstRuleAlwaysSkipped", R"([{"domain":["first.example"],"outbound":"velmor-direct"}])", true, ""},
        DnsCase{"EveryKindOnline", mixed, true,
                R"({"domain":["direct.example"],"server":"outside"})"
                R"(,{"domain_suffix":["tunnel.example"],"server":"public"})"
                R"(,{"domain_keyword":["ads"],"action":"reject"})"
                R"(,{"rule_set":["velmor-ru-ip","velmor-ru"],"server":"outside"})"
                R"(,{"rule_set":["velmor-youtube"],"server":"public"})"
                R"(,{"type":"logical","mode":"and","rules":[{"rule_set":["velmor-ads"]},{"rule_set":["velmor-allow"],"invert":true}],"action":"reject"})"
                R"(,{"domain":["other.example"],"action":"reject"})"
                R"(,{"domain":["bare.example"],"action":"reject"})"},
        DnsCase{"EveryKindOffline", mixed, false,
                R"({"domain":["direct.example"],"server":"outside"})"
                R"(,{"domain_suffix":["tunnel.example"],"action":"reject"})"
                R"(,{"domain_keyword":["ads"],"action":"reject"})"
                R"(,{"rule_set":["velmor-ru-ip","velmor-ru"],"server":"outside"})"
                R"(,{"rule_set":["velmor-youtube"],"action":"reject"})"
                R"(,{"type":"logical","mode":"and","rules":[{"rule_set":["velmor-ads"]},{"rule_set":["velmor-allow"],"invert":true}],"action":"reject"})"
                R"(,{"domain":["other.example"],"action":"reject"})"
                R"(,{"domain":["bare.example"],"action":"reject"})"}),
    [](const auto& info) { return info.param.name; });

// An empty rule list still yields the two leading rejects. The work domain is appended to the
// fixed names, so it is last.
TEST(ProtectedDns, WorkDomainsJoinTheLeadingReject) {
    auto network = homeNetwork();
    network.domains = {"corp.example"};
    auto section = protectedDNS(network, {}, true, "en0");
    EXPECT_EQ(section["rules"][0]["domain_suffix"].back(), "corp.example");
}

}  // namespace
}  // namespace velmor
