/*
 * Pins the snapshot types: their JSON and text forms, equality over their fields, the fixed
 * constants, and the three decisions conflict, permits and systemDNS. Most cases start from one
 * ordinary home network and change what they are about, so a different outcome points to that
 * change.
 */
#include "Network/Network.h"

#include <gtest/gtest.h>

#include "Network/Address.h"

namespace velmor {
namespace {

// Spelled out here instead of taken from the code, so a change in a user message or in the choice
// between messages fails a test.
const std::string fullTunnel = "Весь трафик направлен через другой VPN.";
const std::string noUplink = "Нет подтверждённого выхода через Wi-Fi или Ethernet.";
const std::string separation = "Не удалось разделить рабочие и личные маршруты.";
const std::string noWorkDNS = "Рабочий DNS недоступен.";

Routes homeRoutes() {
    Routes routes;
    routes.uplink = Uplink{"en0", "192.168.1.1"};
    routes.attached = {"192.168.1.0/24"};
    return routes;
}

// A network on which conflict() finds no reason with the default arguments; the work kind and DNS
// set are parameters because that decision depends on both together.
Network home(Work work = Work::none, std::set<std::string> dns = {}) {
    return Network{homeRoutes(), work, std::move(dns), {}, "192.168.1.20"};
}

TEST(Uplink, CodesBothKeysInOrder) {
    Uplink uplink{"en0", "192.168.1.1"};
    EXPECT_EQ(json::write(uplink.toJson()), R"({"device":"en0","router":"192.168.1.1"})");
    // Key order does not matter when reading, and the unknown key is ignored.
    EXPECT_EQ(Uplink::fromJson(json::parse(R"({"router":"10.0.0.1","extra":1,"device":"en7"})")),
              (Uplink{"en7", "10.0.0.1"}));
}

class UplinkRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(UplinkRefuses, BadDocument) {
    EXPECT_THROW(Uplink::fromJson(json::parse(GetParam())), json::DecodeError) << GetParam();
}

// Both keys are required and must be strings; null does not count as absent or empty, and an array
// with the two values in order is no substitute for the object.
INSTANTIATE_TEST_SUITE_P(Table, UplinkRefuses, ::testing::Values(
    R"({"device":"en0"})", R"({"router":"10.0.0.1"})", R"({"device":"en0","router":null})",
    R"({"device":"en0","router":1})", R"(["en0","10.0.0.1"])"));

// Runs each case in both directions, as plain text and as JSON, so a name out of step with the
// enum shows up whichever way it is used.
TEST(Work, RawTextsRoundTrip) {
    const std::vector<std::pair<Work, std::string>> cases = {
        {Work::none, "none"}, {Work::office, "office"}, {Work::split, "split"},
        {Work::managed, "managed"}, {Work::unknown, "unknown"}};
    for (const auto& [work, text] : cases) {
        EXPECT_EQ(rawValue(work), text);
        EXPECT_EQ(parseWork(text), work);
        EXPECT_EQ(json::write(toJson(work)), "\"" + text + "\"");
        EXPECT_EQ(workFromJson(json::parse("\"" + text + "\"")), work);
    }
}

// Matching is case-sensitive. The plain parser reports an unknown text as nullopt, while the JSON
// reader throws for it just as for a number.
TEST(Work, OtherTextsFail) {
    EXPECT_EQ(parseWork("Office"), std::nullopt);
    EXPECT_EQ(parseWork(""), std::nullopt);
    EXPECT_THROW(workFromJson(json::parse(R"("corporate")")), json::DecodeError);
    EXPECT_THROW(workFromJson(json::parse("1")), json::DecodeError);
}

TEST(Routes, DefaultIsTheEmptyTable) {
    Routes routes;
    EXPECT_FALSE(routes.uplink);
    EXPECT_FALSE(routes.fullTunnel || routes.foreignTunnel || routes.interfaceConflict);
    EXPECT_TRUE(routes.work.empty() && routes.workRoutes.empty() && routes.attached.empty());
    EXPECT_EQ(routes, Routes{});
}

TEST(Routes, EqualityCoversUplinkAndGroups) {
    auto a = homeRoutes();
    auto b = homeRoutes();
    EXPECT_EQ(a, b);
    b.uplink = std::nullopt;
    EXPECT_NE(a, b);
    b = a;
    b.uplink->router = "192.168.1.2";
    EXPECT_NE(a, b);
    // The later steps change only the grouping by interface: first one more prefix under the same
    // tunnel, then the same prefix under another tunnel. Each must be seen as a difference
    // although the flat work set is equal.
    a.workRoutes = {{"utun4", {"10.1.0.0/16"}}};
    b = a;
    b.workRoutes["utun4"].insert("10.2.0.0/16");
    EXPECT_NE(a, b);
    b = a;
    b.workRoutes = {{"utun5", {"10.1.0.0/16"}}};
    EXPECT_NE(a, b);
}

TEST(Network, DiffersByRouterIdentity) {
    auto a = home();
    auto b = home();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.routerIdentity, "");
    b.routerIdentity = "aa:bb:cc:dd:ee:ff";
    EXPECT_NE(a, b);
    // The sixth value is the router identity; the other snapshots here leave it out and get the
    // empty text.
    EXPECT_EQ(b, (Network{homeRoutes(), Work::none, {}, {}, "192.168.1.20", "aa:bb:cc:dd:ee:ff"}));
}

TEST(Network, EqualityCoversEveryField) {
    auto base = home(Work::office, {"10.0.0.53"});
    base.domains = {"corp.example"};
    auto changed = base;
    changed.work = Work::split;
    EXPECT_NE(base, changed);
    // Starts again from the base, so each comparison differs in a single field and cannot pass
    // because of an earlier change.
    changed = base;
    changed.dns.insert("10.0.0.54");
    EXPECT_NE(base, changed);
    changed = base;
    changed.domains.clear();
    EXPECT_NE(base, changed);
    changed = base;
    changed.source = "192.168.1.21";
    EXPECT_NE(base, changed);
    changed = base;
    changed.routes.attached.clear();
    EXPECT_NE(base, changed);
}

TEST(Network, Constants) {
    EXPECT_EQ(Network::tun4, "198.18.42.1");
    EXPECT_EQ(Network::tun6, "fdfe:dead:beef:42::1");
    // The order is pinned as well as the content, since other code may pick entries by position.
    const std::vector<std::string> expected = {
        "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};
    EXPECT_EQ(Network::local(), expected);
    EXPECT_TRUE(ipBytes(Network::tun4));
    EXPECT_TRUE(ipBytes(Network::tun6));
}

struct ConflictCase {
    std::string name;
    Network network;
    std::optional<std::string> message;
};

class Conflict : public ::testing::TestWithParam<ConflictCase> {};

// The table includes networks with several reasons at once, so it fixes which message takes
// precedence as well as when one appears.
TEST_P(Conflict, FirstReasonWins) { EXPECT_EQ(GetParam().network.conflict(), GetParam().message); }

std::vector<ConflictCase> conflictCases() {
    std::vector<ConflictCase> cases;
    // This network also lacks an uplink and a source, yet the full-tunnel message must win.
    auto full = Network{Routes{}, Work::none, {}, {}, ""};
    full.routes.fullTunnel = true;
    cases.push_back({"FullTunnelBeforeMissingUplink", full, fullTunnel});
    // The source and DNS server are present, so only the missing uplink can cause the message; the
    // next case reverses this with an uplink but no source.
    cases.push_back({"NoUplink", Network{Routes{}, Work::none, {"1.1.1.1"}, {}, "192.168.1.20"}, noUplink});
    cases.push_back({"NoSource", Network{homeRoutes(), Work::none, {}, {}, ""}, noUplink});
    // Split work with a DNS server would be accepted, so the message comes from the interface
    // conflict alone.
    auto clash = home(Work::split, {"10.0.0.53"});
    clash.routes.interfaceConflict = true;
    cases.push_back({"InterfaceConflict", clash, separation});
    cases.push_back({"Home", home(), std::nullopt});
    // A DNS server does not help an unknown work kind, unlike office, split and managed, which are
    // refused only without one.
    cases.push_back({"UnknownEvenWithDNS", home(Work::unknown, {"10.0.0.53"}), separation});
    cases.push_back({"OfficeWithoutDNS", home(Work::office), noWorkDNS});
    cases.push_back({"OfficeWithDNS", home(Work::office, {"10.0.0.53"}), std::nullopt});
    cases.push_back({"SplitWithDNS", home(Work::split, {"10.0.0.53"}), std::nullopt});
    cases.push_back({"SplitWithoutDNS", home(Work::split), noWorkDNS});
    cases.push_back({"ManagedWithoutDNS", home(Work::managed), noWorkDNS});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Conflict, ::testing::ValuesIn(conflictCases()),
                         [](const auto& info) { return info.param.name; });

struct PermitCase {
    std::string address;
    bool permitted;
};

class Permits : public ::testing::TestWithParam<PermitCase> {};

TEST_P(Permits, ServerAddress) {
    // Adds one listed DNS server and one work prefix for each address family, so both kinds of
    // refusal are tried for IPv4 and IPv6.
    auto network = home(Work::split, {"9.9.9.9", "2001:db8::53"});
    network.routes.work = {"203.0.113.0/24", "2001:db8:1::/48"};
    EXPECT_EQ(network.permits(GetParam().address), GetParam().permitted) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Table, Permits, ::testing::Values(
    PermitCase{"8.8.8.8", true}, PermitCase{"2001:db8:2::1", true}, PermitCase{"9.9.9.10", true},
    PermitCase{"10.1.1.1", false}, PermitCase{"192.168.1.7", false}, PermitCase{"127.0.0.1", false},
    PermitCase{"fe80::1", false}, PermitCase{"fd00::1", false},
    PermitCase{"198.18.42.3", false}, PermitCase{"198.18.42.1", false},
    PermitCase{"::ffff:1.2.3.4", false}, PermitCase{"::1.2.3.4", false},
    PermitCase{"vpn.example.com", false}, PermitCase{"", false}, PermitCase{"8.8.8.8/32", false},
    PermitCase{"9.9.9.9", false}, PermitCase{"2001:db8::53", false},
    PermitCase{"203.0.113.7", false}, PermitCase{"2001:db8:1::9", false}));

TEST(Permits, DnsIsExactTextNotPrefix) {
    // A differently spelled IPv6 address is not the listed server's text.
    auto network = home(Work::none, {"2001:db8::53"});
    EXPECT_FALSE(network.permits("2001:db8::53"));
    EXPECT_TRUE(network.permits("2001:DB8::53"));
}

// Split is the one corporate kind that does not keep the system resolver.
TEST(SystemDNS, ByWorkKind) {
    EXPECT_FALSE(home(Work::none).systemDNS());
    EXPECT_TRUE(home(Work::office).systemDNS());
    EXPECT_FALSE(home(Work::split).systemDNS());
    EXPECT_TRUE(home(Work::managed).systemDNS());
    EXPECT_TRUE(home(Work::unknown).systemDNS());
}

}  // namespace
}  // namespace velmor
