/*
 * Checks the anchor text that PacketFilter::rules builds, byte for byte, and the Failure it throws
 * for input it refuses. The string constants hold the parts of that text which stay the same for
 * group 1000000; the tests join them with the lines a case adds, so the order of the rules is
 * checked along with their wording. Small helpers supply valid input, which leaves a case to spell
 * out what it changes. The refusals are a table of deferred calls, all run by one parameterized
 * test.
 */
#include "Protection/PacketFilter.h"

#include <functional>

#include <gtest/gtest.h>

#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "Network/Network.h"
#include "Protection/Protection.h"
#include "Support/Failure.h"

namespace velmor {
namespace {

// None of these passes is quick, so a match just tags the packet and evaluation goes on to the
// blocks below, which spare tagged packets. With "no state" each packet is judged by the rules
// anew, and "flags any" lets TCP packets from the middle of a connection match too.
const std::string localPasses =
    "pass out from any to 10.0.0.0/8 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 100.64.0.0/10 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 127.0.0.0/8 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 169.254.0.0/16 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 172.16.0.0/12 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 192.168.0.0/16 flags any no state tag VELMOR_1000000\n"
    "pass out from any to 224.0.0.0/4 flags any no state tag VELMOR_1000000\n"
    "pass out from any to ::1/128 flags any no state tag VELMOR_1000000\n"
    "pass out from any to fc00::/7 flags any no state tag VELMOR_1000000\n"
    "pass out from any to fe80::/10 flags any no state tag VELMOR_1000000\n"
    "pass out from any to ff00::/8 flags any no state tag VELMOR_1000000\n";

// These stand ahead of every block, so their tag also gets a packet past the DNS block. They cover
// loopback, DHCP for both address families, IPv6 neighbour discovery, and root's TCP and UDP
// traffic sent under the group whose number the tag carries.
const std::string fixedPasses =
    "pass out on lo0 all no state tag VELMOR_1000000\n"
    "pass out inet proto udp from any port 68 to any port 67 no state tag VELMOR_1000000\n"
    "pass out inet6 proto udp from any port 546 to any port 547 no state tag VELMOR_1000000\n"
    "pass out inet6 proto ipv6-icmp all icmp6-type { 133, 135, 136 } no state tag VELMOR_1000000\n"
    "pass out proto { tcp, udp } all user 0 group 1000000 flags any no state tag VELMOR_1000000\n";

const std::string dnsBlock =
    "block drop out quick proto { tcp, udp } from any to any port { 53, 853 } ! tagged VELMOR_1000000\n";
// Must stay last, since a quick block ends evaluation and no later pass could tag the packet any
// more.
const std::string finalBlock = "block drop out quick all ! tagged VELMOR_1000000\n";

// Takes the networks first, the reverse of Protection's own order, because more cases set networks
// than rules.
Protection strict(std::vector<std::string> networks = {}, std::vector<TrafficRule> rules = {}) {
    return Protection(ProtectionMode::strict, std::move(rules), std::move(networks));
}

// The map and its sets sort by text, so the order in which a case writes interfaces and routes
// does not reach the rules.
Network withWorkRoutes(std::map<std::string, std::set<std::string>> workRoutes) {
    Network network;
    network.routes.workRoutes = std::move(workRoutes);
    return network;
}

TEST(PacketFilterRules, MinimalPolicy) {
    auto text = PacketFilter::rules(strict(), Network{}, std::nullopt, 1000000);
    EXPECT_EQ(text, fixedPasses + dnsBlock + localPasses + finalBlock);
    // 5 fixed passes, 1 DNS block, 11 local passes and 1 final block make 18; counting line breaks
    // also shows that the last rule ends with one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
}

TEST(PacketFilterRules, TunnelWorkRoutesPeersAndNetworks) {
    auto network = withWorkRoutes({{"utun9", {"10.2.0.0/16", "10.1.0.0/16"}}, {"ipsec0", {"172.20.0.0/16"}}});
    Protection smart(ProtectionMode::smart, {}, {"192.168.5.0/24", "10.77.0.0/16"});
    auto text = PacketFilter::rules(smart, network, "utun3", 1000000, {"10.0.0.2", "10.0.0.10", "fd00::1"});
    EXPECT_EQ(text,
              fixedPasses +
                  "pass out on utun3 from { 198.18.42.1, fdfe:dead:beef:42::1 } to any flags any no state tag "
                  "VELMOR_1000000\n"
                  "pass out on ipsec0 from any to 172.20.0.0/16 flags any no state tag VELMOR_1000000\n"
                  "pass out on utun9 from any to 10.1.0.0/16 flags any no state tag VELMOR_1000000\n"
                  "pass out on utun9 from any to 10.2.0.0/16 flags any no state tag VELMOR_1000000\n"
                  "pass out proto { tcp, udp } from any to 10.0.0.10 user 0 flags any no state tag VELMOR_1000000\n"
                  "pass out proto { tcp, udp } from any to 10.0.0.2 user 0 flags any no state tag VELMOR_1000000\n"
                  "pass out proto { tcp, udp } from any to fd00::1 user 0 flags any no state tag VELMOR_1000000\n" +
                  dnsBlock +
                  "block drop out quick from any to 192.168.5.0/24 ! tagged VELMOR_1000000\n"
                  "block drop out quick from any to 10.77.0.0/16 ! tagged VELMOR_1000000\n" +
                  localPasses + finalBlock);
    // Every line is one the stand-in filter can enforce.
    auto translation = pf::translate(text);
    // 5 fixed, 1 tunnel, 3 work route and 3 peer passes, the DNS block, 2 network blocks, 11 local
    // passes and the final block: 27, one translated rule for each line.
    EXPECT_EQ(translation.rules.size(), 27u);
    EXPECT_EQ(translation.tag, "VELMOR_1000000");
    // With no traffic rules given, smart and strict mode must yield the same text.
    Protection sameStrict(ProtectionMode::strict, {}, {"192.168.5.0/24", "10.77.0.0/16"});
    EXPECT_EQ(PacketFilter::rules(sameStrict, network, "utun3", 1000000, {"10.0.0.2", "10.0.0.10", "fd00::1"}), text);
}

TEST(PacketFilterRules, TagCarriesTheGroup) {
    // The largest 32-bit group must appear in full decimal, not wrapped or negative.
    auto text = PacketFilter::rules(strict(), Network{}, std::nullopt, 4294967295u);
    EXPECT_NE(text.find("user 0 group 4294967295 flags any no state tag VELMOR_4294967295\n"), std::string::npos);
    // The leading line break makes the comparison cover the whole last line, not just its tail.
    const std::string last = "\nblock drop out quick all ! tagged VELMOR_4294967295\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// The call is stored rather than made, so that its exception is thrown inside the test body and
// not while the table is built.
struct Refusal {
    std::string name;
    std::function<std::string()> call;
    Failure failure;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Refusal's namespace;
// without it a failing case would print the struct as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RuleRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RuleRefusal, ThrowsBeforeAnyText) {
    try {
        GetParam().call();
        FAIL() << "accepted";
    } catch (Failure f) {
        // Reached for a Failure alone; an exception of another type leaves the body, and
        // GoogleTest reports it as a failed test.
        EXPECT_EQ(f, GetParam().failure) << message(f);
    }
}

// Built before main, where an exception would end the whole program, so fromJson has to accept
// this rule; its refusal is expected later, from rules().
const TrafficRule badRule = TrafficRule::fromJson(json::parse(R"({"type":"domain","value":"Bad.com","action":"direct"})"));

// The defaults form an accepted call, so a case that changes one argument is refused for that
// argument.
std::string rulesWith(Protection p, Network n = {}, std::optional<std::string> tunnel = std::nullopt,
                      std::uint32_t group = 1000000, std::vector<std::string> peers = {}) {
    return PacketFilter::rules(p, n, tunnel, group, peers);
}

// Cases with several faults fix the order of the checks through the Failure that wins: a mode that
// is off before networks, networks before rules, rules before the group. 999999 is refused where
// the default 1000000 passes, which puts the lower limit between them. The last lambda turns each
// name into part of a test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Validation, RuleRefusal,
    ::testing::Values(
        Refusal{"ModeOff", [] { return rulesWith(Protection(ProtectionMode::off, {}, {})); }, Failure::protection},
        Refusal{"ModeOffBeforeNetworks",
                [] { return rulesWith(Protection(ProtectionMode::off, {badRule}, {"10.0.0.1/8"}), {}, "en0", 5); },
                Failure::protection},
        Refusal{"NetworkNotCanonical", [] { return rulesWith(strict({"10.0.0.1/8"})); }, Failure::localNetwork},
        Refusal{"NetworkNotPrivate", [] { return rulesWith(strict({"8.8.8.0/24"})); }, Failure::localNetwork},
        Refusal{"NetworksBeforeRules", [] { return rulesWith(strict({"10.0.0.1/8"}, {badRule})); },
                Failure::localNetwork},
        Refusal{"BadRule", [] { return rulesWith(strict({}, {badRule})); }, Failure::rules},
        Refusal{"RulesBeforeGroup", [] { return rulesWith(strict({}, {badRule}), {}, std::nullopt, 999999); },
                Failure::rules},
        Refusal{"GroupTooSmall", [] { return rulesWith(strict(), {}, std::nullopt, 999999); }, Failure::protection},
        Refusal{"GroupBeforeTunnel", [] { return rulesWith(strict(), {}, "en0", 0); }, Failure::protection},
        Refusal{"TunnelSixDigits", [] { return rulesWith(strict(), {}, "utun123456"); }, Failure::protection},
        Refusal{"TunnelEthernet", [] { return rulesWith(strict(), {}, "en0"); }, Failure::protection},
        Refusal{"TunnelWithoutNumber", [] { return rulesWith(strict(), {}, "utun"); }, Failure::protection},
        Refusal{"TunnelTrailingText", [] { return rulesWith(strict(), {}, "utun3 "); }, Failure::protection},
        Refusal{"WorkRouteOnEthernet",
                [] { return rulesWith(strict(), withWorkRoutes({{"en0", {"10.1.0.0/16"}}})); }, Failure::protection},
        Refusal{"WorkInterfaceSixDigits",
                [] { return rulesWith(strict(), withWorkRoutes({{"ppp123456", {"10.1.0.0/16"}}})); },
                Failure::protection},
        Refusal{"WorkRouteShortForm", [] { return rulesWith(strict(), withWorkRoutes({{"utun9", {"10.1/16"}}})); },
                Failure::protection},
        Refusal{"WorkRouteWithoutLength",
                [] { return rulesWith(strict(), withWorkRoutes({{"utun9", {"10.1.0.0"}}})); }, Failure::protection},
        Refusal{"WorkRouteWithZone",
                [] { return rulesWith(strict(), withWorkRoutes({{"utun9", {"fe80::%utun9/64"}}})); },
                Failure::protection},
        Refusal{"PeerHostName",
                [] { return rulesWith(strict(), {}, std::nullopt, 1000000, {"10.0.0.1", "vpn.example.com"}); },
                Failure::protection},
        Refusal{"PeerPrefix", [] { return rulesWith(strict(), {}, std::nullopt, 1000000, {"10.0.0.0/8"}); },
                Failure::protection}),
    [](const auto& info) { return info.param.name; });

TEST(PacketFilterRules, BoundariesThatPass) {
    // Five digits is the longest interface number accepted; the table above refuses six.
    EXPECT_NO_THROW(rulesWith(strict(), {}, "utun12345", 1000000));
    // The smallest group gives a 14-character tag.
    EXPECT_NE(rulesWith(strict()).find(" tagged VELMOR_1000000\n"), std::string::npos);
    EXPECT_NO_THROW(rulesWith(strict(), withWorkRoutes({{"ppp99999", {"10.1.0.0/16", "fd00::/8"}}})));
    auto text = rulesWith(strict(), withWorkRoutes({{"utun9", {"10.1.2.3/16"}}}));
    EXPECT_NE(text.find("pass out on utun9 from any to 10.1.2.3/16 flags any"), std::string::npos);
}

}  // namespace
}  // namespace velmor
