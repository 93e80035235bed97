/*
 * Checks how Linux routing, rule and neighbour tables are rendered as the text of the BSD tools,
 * and that the program's own route parser reads that text back correctly. Small builders make the
 * tables, the bsd functions render them, and the result is compared as exact text or passed to
 * parseRoutes for its uplink and tunnel state. The tests share one list of interfaces and one set
 * of stock rules; a test that needs other rules appends to its own copy.
 */
#include "LinuxPlatform/BsdTools.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>

#include <gtest/gtest.h>

#include "Network/Address.h"
#include "Network/RoutingTable.h"
#include "TestSupport/NetworkPrinters.h"

namespace velmor {
namespace {

// The parse result is dereferenced without a check, so callers must pass a well-formed address
// literal.
std::vector<std::uint8_t> bytes(const std::string& address) { return *ipBytes(address); }
int familyOf(const std::string& address) { return address.find(':') == std::string::npos ? AF_INET : AF_INET6; }

struct DestinationCase {
    std::string address;
    unsigned length;
    std::string text;
    // What the routing-table parser reads back; empty when it reads nothing.
    std::string prefix;
};

class DestinationText : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(DestinationText, IsTheBsdFormAndReadsBack) {
    const auto& c = GetParam();
    auto text = bsd::destinationText(familyOf(c.address), bytes(c.address), c.length, "en0");
    EXPECT_EQ(text, c.text);
    // An absent result is folded into the empty string, which is how a case states that nothing is
    // read back.
    EXPECT_EQ(routePrefix(text).value_or(""), c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, DestinationText,
    ::testing::Values(DestinationCase{"0.0.0.0", 0, "default", ""},
                      DestinationCase{"0.0.0.0", 1, "0/1", "0.0.0.0/1"},
                      DestinationCase{"128.0.0.0", 1, "128.0/1", "128.0.0.0/1"},
                      DestinationCase{"127.0.0.0", 8, "127", "127.0.0.0/8"},
                      DestinationCase{"10.8.0.0", 16, "10.8/16", "10.8.0.0/16"},
                      DestinationCase{"10.8.4.0", 22, "10.8.4/22", "10.8.4.0/22"},
                      DestinationCase{"169.254.0.0", 16, "169.254", "169.254.0.0/16"},
                      DestinationCase{"172.16.0.0", 12, "172.16/12", "172.16.0.0/12"},
                      DestinationCase{"192.168.1.0", 24, "192.168.1", "192.168.1.0/24"},
                      DestinationCase{"192.168.0.0", 16, "192.168.0/16", "192.168.0.0/16"},
                      DestinationCase{"198.18.42.0", 30, "198.18.42/30", "198.18.42.0/30"},
                      DestinationCase{"224.0.0.0", 4, "224.0.0/4", "224.0.0.0/4"},
                      DestinationCase{"10.1.2.128", 25, "10.1.2.128/25", "10.1.2.128/25"},
                      DestinationCase{"192.168.1.5", 32, "192.168.1.5", "192.168.1.5/32"},
                      DestinationCase{"::", 0, "default", ""},
                      DestinationCase{"fd20::", 48, "fd20::/48", "fd20::/48"},
                      DestinationCase{"fe80::", 64, "fe80::%en0/64", ""},
                      DestinationCase{"fd77::2", 128, "fd77::2", "fd77::2/128"},
                      DestinationCase{"ff02::", 16, "ff02::%en0/16", ""}));

// A zero byte must still leave one digit, so 0x00 becomes "0" and 0x0a becomes "a", while the
// trailing zero of 0xb0 stays.
TEST(BsdText, HardwareAddressDropsLeadingZeros) {
    EXPECT_EQ(bsd::linkAddressText({0x00, 0x11, 0x22, 0x0a, 0xb0, 0xff}), "0:11:22:a:b0:ff");
}

// Synthetic kernel tables, so that every scoping rule can be shown on its own.
netlink::Link link(int index, const std::string& name, unsigned short type = ARPHRD_ETHER) {
    netlink::Link l;
    l.index = index;
    l.name = name;
    l.type = type;
    // This value comes back in the mtu column that the route report test compares.
    l.mtu = 1500;
    return l;
}

// Routes name an interface by its index, while the report test picks one by position, and the two
// differ by one: links[1] is en0 with index 2, links[3] is utun4 with index 4.
const std::vector<netlink::Link> links = {link(1, "lo", ARPHRD_LOOPBACK), link(2, "en0"), link(3, "en1"),
                                          link(4, "utun4", ARPHRD_NONE)};

// Builds a unicast route with exactly one next hop; tests change the returned value for other
// types, protocols or further hops.
netlink::Route route(const std::string& destination, unsigned length, int interface, const std::string& gateway = "",
                     std::uint32_t table = RT_TABLE_MAIN, std::uint32_t metric = 0) {
    netlink::Route r;
    r.family = familyOf(destination);
    r.table = table;
    r.type = RTN_UNICAST;
    // Routes of this protocol are listed with the S flag. Tests that set RTPROT_KERNEL or
    // RTPROT_RA afterwards expect lines without it.
    r.protocol = RTPROT_BOOT;
    r.prefixLength = static_cast<std::uint8_t>(length);
    r.destination = bytes(destination);
    r.priority = metric;
    netlink::Nexthop hop;
    hop.interface = interface;
    // With no gateway the hop keeps its default gateway fields, and the listing is expected to
    // show the link instead, such as link#2 for en0.
    if (!gateway.empty()) {
        hop.gateway = bytes(gateway);
        hop.gatewayFamily = familyOf(gateway);
    }
    r.nexthops.push_back(hop);
    return r;
}

// A selective rule matches only part of the traffic, so a default route reached through it must
// not count as the route of ordinary traffic.
netlink::Rule rule(std::uint32_t priority, std::uint32_t table, bool selective) {
    netlink::Rule r;
    r.family = AF_INET;
    r.priority = priority;
    r.table = table;
    r.action = FR_ACT_TO_TBL;
    r.selective = selective;
    return r;
}

// The three rules Linux starts with. Lower priorities are consulted first, so a rule added below
// 32766 is looked up ahead of the main table.
const std::vector<netlink::Rule> stockRules = {rule(0, RT_TABLE_LOCAL, false), rule(32766, RT_TABLE_MAIN, false),
                                               rule(32767, RT_TABLE_DEFAULT, false)};

// Renders and parses in one step, so a change to the text format on one side alone makes these
// tests fail.
Routes parsedListing(const bsd::Tables& inet, const bsd::Tables& inet6 = {}) {
    return parseRoutes(bsd::routeListing(links, inet, inet6), std::nullopt);
}

TEST(RouteListing, HasTheBsdSectionsAndColumns) {
    bsd::Tables inet{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("192.168.1.0", 24, 2)}, stockRules, {}};
    inet.routes[1].protocol = RTPROT_KERNEL;
    bsd::Tables inet6{{route("::", 0, 2, "fe80::1"), route("fe80::", 64, 2)}, std::nullopt, {}};
    inet6.routes[0].protocol = RTPROT_RA;
    inet6.routes[1].protocol = RTPROT_KERNEL;
    // The spacing is compared too, and the IPv6 columns are wider than the IPv4 ones. The gateway
    // fe80::1 gains the zone %en0 because a link-local address means nothing without its
    // interface.
    EXPECT_EQ(bsd::routeListing(links, inet, inet6),
              "Routing tables\n"
              "\n"
              "Internet:\n"
              "Destination        Gateway            Flags       Netif Expire\n"
              "default            192.168.1.1        UGSc          en0\n"
              "192.168.1          link#2             UC            en0\n"
              "\n"
              "Internet6:\n"
              "Destination                             Gateway                                 Flags       Netif Expire\n"
              "default                                 fe80::1%en0                             UGc           en0\n"
              "fe80::%en0/64                           link#2                                  UC            en0\n");
}

TEST(RouteListing, FallbackDefaultOfHigherMetricIsScoped) {
    // Inserted in either order, the lower metric is the one ordinary traffic takes.
    auto primary = route("0.0.0.0", 0, 2, "192.168.1.1", RT_TABLE_MAIN, 100);
    auto fallback = route("0.0.0.0", 0, 3, "10.0.0.1", RT_TABLE_MAIN, 600);
    for (const auto& order : {std::vector{primary, fallback}, std::vector{fallback, primary}}) {
        auto listing = bsd::routeListing(links, bsd::Tables{order, stockRules, {}}, {});
        EXPECT_NE(listing.find("default            10.0.0.1           UGScI         en1\n"), std::string::npos) << listing;
        EXPECT_EQ(parseRoutes(listing, std::nullopt).uplink, (Uplink{"en0", "192.168.1.1"}));
    }
}

TEST(RouteListing, TablesOfSelectedTrafficAreScoped) {
    // A source rule (as for a second uplink) makes its table's tunnel default scoped: not a full tunnel.
    bsd::Tables selected{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 4, "", 100)}, stockRules, {}};
    // Priority 1000 comes well before the main table at 32766, so only the selective flag keeps
    // the default in table 100 from winning.
    selected.rules->push_back(rule(1000, 100, true));
    EXPECT_FALSE(parsedListing(selected).fullTunnel);

    // A rule for everything but the tunnel's own marked packets sends all traffic there.
    bsd::Tables all = selected;
    // Same priority and table as before; the selective flag is the one difference, and it turns
    // the result round.
    all.rules->back() = rule(1000, 100, false);
    Routes routes = parsedListing(all);
    EXPECT_TRUE(routes.fullTunnel);
    // The uplink stays the physical default route although the tunnel's default is now looked up
    // first.
    EXPECT_EQ(routes.uplink, (Uplink{"en0", "192.168.1.1"}));

    // No rule reaches the table at all.
    bsd::Tables unreachable{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 4, "", 100)}, stockRules, {}};
    EXPECT_FALSE(parsedListing(unreachable).fullTunnel);

    // Rules unknown: only the main table is taken as unscoped.
    bsd::Tables unknown = all;
    unknown.rules.reset();
    EXPECT_FALSE(parsedListing(unknown).fullTunnel);
}

TEST(RouteListing, RuleSuppressingShortPrefixesLeavesThemToLaterRules) {
    auto suppressing = rule(32764, RT_TABLE_MAIN, false);
    suppressing.suppressPrefixLength = 0;
    bsd::Tables tables{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("192.168.1.0", 24, 2),
                        route("0.0.0.0", 0, 4, "", 51820)},
                       stockRules, {}};
    tables.rules->push_back(suppressing);
    tables.rules->push_back(rule(32765, 51820, false));
    auto listing = bsd::routeListing(links, tables, {});
    EXPECT_NE(listing.find("default            192.168.1.1        UGScI         en0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("192.168.1          link#2             UCS           en0\n"), std::string::npos) << listing;
    Routes routes = parseRoutes(listing, std::nullopt);
    EXPECT_TRUE(routes.fullTunnel);
    EXPECT_EQ(routes.uplink, (Uplink{"en0", "192.168.1.1"}));
}

TEST(RouteListing, EarlierRuleWinsForTheSameDestination) {
    bsd::Tables tables{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 3, "10.0.0.1", 200)},
                       stockRules, {}};
    // The rule stands last in the vector but has priority 500, so the lookup order must come from
    // the priority and not from the position.
    tables.rules->push_back(rule(500, 200, false));
    EXPECT_EQ(parsedListing(tables).uplink, (Uplink{"en1", "10.0.0.1"}));
}

TEST(RouteListing, LeavesOutLocalTableOtherTypesAndUnknownInterfaces) {
    auto local = route("192.168.1.2", 32, 2, "", RT_TABLE_LOCAL);
    auto blackhole = route("10.30.0.0", 16, 4);
    blackhole.type = RTN_BLACKHOLE;
    // No entry in links has index 99, so there is no interface name to print.
    auto stray = route("10.40.0.0", 16, 99);
    auto dead = route("10.50.0.0", 16, 4);
    // A dead hop is still listed, but without the U flag: CS where a live route would show UCS.
    dead.nexthops[0].flags = RTNH_F_DEAD;
    auto listing = bsd::routeListing(links, bsd::Tables{{local, blackhole, stray, dead}, stockRules, {}}, {});
    EXPECT_EQ(listing.find("192.168.1.2"), std::string::npos);
    EXPECT_EQ(listing.find("10.30"), std::string::npos);
    EXPECT_EQ(listing.find("10.40"), std::string::npos);
    EXPECT_NE(listing.find("10.50/16           link#4             CS          utun4\n"), std::string::npos) << listing;
    // The one line left describes a route that is not up, so the parser must draw nothing from it.
    EXPECT_EQ(parseRoutes(listing, std::nullopt), Routes{});
}

TEST(RouteListing, MultipathRouteGivesALinePerHop) {
    auto split = route("10.20.0.0", 16, 4, "10.8.0.1");
    netlink::Nexthop second;
    second.interface = 3;
    second.gateway = bytes("10.0.0.1");
    second.gatewayFamily = AF_INET;
    split.nexthops.push_back(second);
    auto listing = bsd::routeListing(links, bsd::Tables{{split}, stockRules, {}}, {});
    EXPECT_NE(listing.find("10.20/16           10.8.0.1           UGSc        utun4\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("10.20/16           10.0.0.1           UGSc          en1\n"), std::string::npos) << listing;
}

TEST(RouteListing, ResolvedNeighboursAreClonedHostRoutes) {
    // Only the neighbour with a hardware address becomes a line; the one still being resolved must
    // not appear.
    netlink::Neighbour router{AF_INET, 2, bytes("192.168.1.1"), {0, 0x11, 0x22, 0x33, 0x44, 0x55}, NUD_REACHABLE};
    netlink::Neighbour pending{AF_INET, 2, bytes("192.168.1.9"), {}, NUD_INCOMPLETE};
    bsd::Tables inet{{route("0.0.0.0", 0, 2, "192.168.1.1")}, stockRules, {router, pending}};
    auto listing = bsd::routeListing(links, inet, {});
    EXPECT_NE(listing.find("192.168.1.1        0:11:22:33:44:55   UHLWIi        en0\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("192.168.1.9"), std::string::npos);
    // The router's own host line shows a hardware address as its gateway. The uplink must still
    // come from the default line and keep the IP address.
    EXPECT_EQ(parseRoutes(listing, std::nullopt).uplink, (Uplink{"en0", "192.168.1.1"}));
}

TEST(RouteReport, NamesTheInterfaceAndGateway) {
    // The route's interface index 2 and links[1] both mean en0; the report takes the interface as
    // a separate argument, so the two must agree.
    auto report = bsd::routeReport(AF_INET, bytes("198.51.100.7"), route("0.0.0.0", 0, 2, "192.168.1.1"), links[1]);
    EXPECT_EQ(report,
              "   route to: 198.51.100.7\n"
              "destination: default\n"
              "       mask: default\n"
              "    gateway: 192.168.1.1\n"
              "  interface: en0\n"
              "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
              " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
              "       0         0         0         0         0         0      1500         0 \n");
    auto network = bsd::routeReport(AF_INET6, bytes("fd20::5"), route("fd20::", 48, 4), links[3]);
    // The search text runs across line ends to show that a route without a gateway has no gateway
    // line between mask and interface. Length 48 fills three groups of 16 bits, hence
    // ffff:ffff:ffff::.
    EXPECT_NE(network.find("destination: fd20::\n       mask: ffff:ffff:ffff::\n  interface: utun4\n"),
              std::string::npos)
        << network;
}

TEST(ArpLines, ShowResolvedIncompleteAndPermanentEntries) {
    // The same address on two interfaces must give two lines, in table order. A stale entry still
    // shows its hardware address, while a failed one is shown as incomplete even though it holds
    // one.
    std::vector<netlink::Neighbour> table = {
        {AF_INET, 2, bytes("192.168.1.1"), {0, 0x11, 0x22, 0x33, 0x44, 0x55}, NUD_STALE},
        {AF_INET, 3, bytes("192.168.1.1"), {}, NUD_INCOMPLETE},
        {AF_INET, 2, bytes("192.168.1.7"), {2, 0, 0, 0, 0, 7}, NUD_PERMANENT},
        {AF_INET, 2, bytes("192.168.1.8"), {2, 0, 0, 0, 0, 8}, NUD_FAILED}};
    EXPECT_EQ(bsd::arpLines(links, table, bytes("192.168.1.1")),
              (std::vector<std::string>{"? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]",
                                        "? (192.168.1.1) at (incomplete) on en1 ifscope [ethernet]"}));
    EXPECT_EQ(bsd::arpLines(links, table, bytes("192.168.1.7")),
              (std::vector<std::string>{"? (192.168.1.7) at 2:0:0:0:0:7 on en0 ifscope permanent [ethernet]"}));
    EXPECT_EQ(bsd::arpLines(links, table, bytes("192.168.1.8")),
              (std::vector<std::string>{"? (192.168.1.8) at (incomplete) on en0 ifscope [ethernet]"}));
    // An address with no entry gives an empty list, not an incomplete line.
    EXPECT_TRUE(bsd::arpLines(links, table, bytes("192.168.1.2")).empty());
}

}  // namespace
}  // namespace velmor
