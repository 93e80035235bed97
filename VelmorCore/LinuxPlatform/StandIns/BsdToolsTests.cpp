/*
 * Checks the C renderers that print kernel tables as BSD-style text. Tests describe links, routes,
 * rules and neighbours as C++ values. The helpers turn these into C records, call a renderer and
 * hand back its text as a string, or as lines for the ARP entries. Many listings, and the printed
 * destinations, are also read back through the routing-table parser, so the text has to mean the
 * right thing to its reader as well as look right. The checks inside the helpers are EXPECTs: a
 * failure there is recorded and the test runs on.
 */
#include "LinuxPlatform/StandIns/BsdTools.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "LinuxPlatform/Netlink/Netlink.h"
#include "Network/Address.h"
#include "Network/RoutingTable.h"
#include "TestSupport/NetworkPrinters.h"

namespace velmor {
namespace {

// The result of ipBytes is dereferenced unchecked, so the text must be a valid address.
std::vector<std::uint8_t> bytes(const std::string& address) { return *ipBytes(address); }
int familyOf(const std::string& address) { return address.find(':') == std::string::npos ? AF_INET : AF_INET6; }

// The kernel's tables as C++ values, handed to the C renderers through the records they read.
struct Nexthop {
    int interface = 0;
    std::vector<std::uint8_t> gateway;
    int gatewayFamily = 0;
    // Kernel nexthop flags; RTNH_F_DEAD here makes the printed route lose its U flag.
    unsigned flags = 0;
};

struct Route {
    int family = 0;
    std::uint32_t table = 0;
    std::uint8_t type = 0;
    std::uint8_t protocol = 0;
    std::uint8_t tos = 0;
    std::uint8_t prefixLength = 0;
    std::vector<std::uint8_t> destination;
    std::uint32_t priority = 0;
    unsigned flags = 0;
    // One entry per hop, since a multipath route is printed as a line for each; left empty, the C
    // record gets a null pointer and a count of 0.
    std::vector<Nexthop> nexthops;
};

struct Rule {
    int family = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    std::uint8_t action = 0;
    // True for a rule that applies to part of the traffic only; the table it leads to then does
    // not count as the ordinary path.
    bool selective = false;
    // Routes whose prefix length is no greater than this are passed over by the rule. 0 therefore
    // rejects just default routes, and -1 rejects nothing because no length is that small.
    int suppressPrefixLength = -1;
};

struct Neighbour {
    int family = 0;
    int interface = 0;
    std::vector<std::uint8_t> address;
    // Empty while the neighbour has not been resolved.
    std::vector<std::uint8_t> linkAddress;
    std::uint16_t state = 0;
};

struct Tables {
    std::vector<Route> routes;
    // No value means the rules are unknown, which differs from a known but empty list; the C view
    // carries the difference in a flag of its own.
    std::optional<std::vector<Rule>> rules;
    std::vector<Neighbour> neighbours;
};

// N is deduced from the target array, so the bound cannot disagree with it. Input that is too long
// fails the test and is then cut to N, which keeps the copy inside the record. The returned count
// is what was copied, not what was offered.
template <std::size_t N>
std::size_t copyBytes(unsigned char (&to)[N], const std::vector<std::uint8_t>& from) {
    EXPECT_LE(from.size(), N);
    std::size_t size = std::min(from.size(), N);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(to, from.data(), size);
    return size;
}

std::vector<velmor_link> cLinks(const std::vector<netlink::Link>& links) {
    std::vector<velmor_link> result;
    for (const auto& link : links) {
        velmor_link c{};
        c.index = link.index;
        // Strictly less, because the name needs room for its terminator. The record starts zeroed
        // and at most all but the last byte is written, so the name stays terminated even when
        // this check fails.
        EXPECT_LT(link.name.size(), sizeof c.name);
        link.name.copy(c.name, sizeof c.name - 1);
        c.type = link.type;
        c.flags = link.flags;
        c.mtu = link.mtu;
        c.address_size = copyBytes(c.address, link.address);
        result.push_back(c);
    }
    return result;
}

// The C records of one family's tables; the routes point into `hops`.
struct CTables {
    explicit CTables(const Tables& tables) {
        // All hops are gathered before any route is built. Routes keep raw pointers into the
        // vector, and a later push_back could move its storage and leave them dangling.
        for (const auto& route : tables.routes)
            for (const auto& hop : route.nexthops) {
                velmor_nexthop c{};
                c.interface = hop.interface;
                c.gateway_size = copyBytes(c.gateway, hop.gateway);
                c.gateway_family = hop.gatewayFamily;
                c.flags = hop.flags;
                hops.push_back(c);
            }
        // Index of the current route's first hop in the flat list. It advances by each route's hop
        // count in the same order as the loop above: routes with 2, 0 and 1 hops start at 0, 2 and
        // 2, the middle one with a null pointer instead.
        std::size_t first = 0;
        for (const auto& route : tables.routes) {
            velmor_route c{};
            c.family = route.family;
            c.table = route.table;
            c.type = route.type;
            c.protocol = route.protocol;
            c.tos = route.tos;
            c.prefix_length = route.prefixLength;
            copyBytes(c.destination, route.destination);
            c.priority = route.priority;
            c.flags = route.flags;
            c.nexthops = route.nexthops.empty() ? nullptr : hops.data() + first;
            c.nexthop_count = route.nexthops.size();
            first += route.nexthops.size();
            routes.push_back(c);
        }
        // Unknown rules loop zero times here, just like an empty list; has_value() below is what
        // keeps the two apart.
        for (const auto& rule : tables.rules.value_or(std::vector<Rule>{}))
            rules.push_back(velmor_rule{rule.family, rule.table, rule.priority, rule.action, rule.selective,
                                        rule.suppressPrefixLength});
        for (const auto& neighbour : tables.neighbours) {
            velmor_neighbour c{};
            c.family = neighbour.family;
            c.interface = neighbour.interface;
            copyBytes(c.address, neighbour.address);
            c.link_address_size = copyBytes(c.link_address, neighbour.linkAddress);
            c.state = neighbour.state;
            neighbours.push_back(c);
        }
        // Filled last, once the vectors have stopped growing. The view owns nothing: it is valid
        // only while this object lives and its vectors stay unchanged.
        view = {routes.data(), routes.size(), tables.rules.has_value(), rules.data(),
                rules.size(), neighbours.data(), neighbours.size()};
    }
    std::vector<velmor_nexthop> hops;
    std::vector<velmor_route> routes;
    std::vector<velmor_rule> rules;
    std::vector<velmor_neighbour> neighbours;
    velmor_bsd_tables view{};
};

// Takes over the renderer's buffer: the bytes are copied out first and the buffer freed after, so
// the caller must not read the text again. A renderer that wrote nothing may leave a null pointer,
// which std::string must not be given, hence the empty literal.
std::string textOf(velmor_text& text) {
    EXPECT_FALSE(text.failed);
    std::string result(text.data ? text.data : "", text.length);
    velmor_text_free(&text);
    return result;
}

// The buffer is local, but the return converts it to a std::string, so the text is copied before
// the array goes away.
std::string destinationText(int family, const std::vector<std::uint8_t>& address, unsigned length,
                            const std::string& interface) {
    char text[VELMOR_BSD_TEXT_SIZE];
    EXPECT_TRUE(velmor_bsd_destination(text, sizeof text, family, address.data(), length, interface.c_str()));
    return text;
}

std::string addressText(int family, const std::vector<std::uint8_t>& address, const std::string& interface) {
    char text[VELMOR_BSD_TEXT_SIZE];
    EXPECT_TRUE(velmor_bsd_address(text, sizeof text, family, address.data(), address.size(), interface.c_str()));
    return text;
}

std::string linkAddressText(const std::vector<std::uint8_t>& address) {
    char text[VELMOR_BSD_TEXT_SIZE];
    EXPECT_TRUE(velmor_bsd_link_address(text, sizeof text, address.data(), address.size()));
    return text;
}

// Both CTables are named locals so that the records behind the two views outlive the call. Passing
// {} for a family gives it no routes, no neighbours and unknown rules.
std::string routeListing(const std::vector<netlink::Link>& links, const Tables& inet, const Tables& inet6) {
    auto c = cLinks(links);
    CTables four(inet), six(inet6);
    velmor_text text{};
    velmor_bsd_route_listing(&text, c.data(), c.size(), &four.view, &six.view);
    return textOf(text);
}

// The renderer gets one route and one link by pointer, without counts, so the caller has to pass
// the link that the route's hop names. The route is wrapped in a Tables merely to reuse the
// conversion to C records.
std::string routeReport(int family, const std::vector<std::uint8_t>& destination, const Route& route,
                        const netlink::Link& link) {
    auto c = cLinks({link});
    CTables tables(Tables{{route}, std::nullopt, {}});
    velmor_text text{};
    velmor_bsd_route_report(&text, family, destination.data(), tables.routes.data(), c.data());
    return textOf(text);
}

// The address goes to the renderer without a length, so it must hold all the bytes of an address
// of the entries' family. The renderer's own line count is checked against the lines found in its
// text.
std::vector<std::string> arpLines(const std::vector<netlink::Link>& links, const std::vector<Neighbour>& neighbours,
                                  const std::vector<std::uint8_t>& address) {
    auto c = cLinks(links);
    CTables tables(Tables{{}, std::nullopt, neighbours});
    velmor_text text{};
    std::size_t count = velmor_bsd_arp_lines(&text, c.data(), c.size(), tables.neighbours.data(),
                                             tables.neighbours.size(), address.data());
    std::vector<std::string> lines;
    std::string all = textOf(text);
    // Each newline closes one line: "a\nb\n" gives the spans 0 to 1 and 2 to 3, then the search
    // from 4 finds nothing. Text after a last newline would not be collected, which is why the
    // ending is checked separately below.
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(all.substr(at, end - at));
    EXPECT_EQ(lines.size(), count);
    EXPECT_TRUE(all.empty() || all.back() == '\n') << all;
    return lines;
}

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
    auto text = destinationText(familyOf(c.address), bytes(c.address), c.length, "en0");
    EXPECT_EQ(text, c.text);
    // A destination the parser does not read gives no value, which value_or turns into the empty
    // string that the case table uses for it.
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

// An empty interface asks for no scope suffix. The family and the number of bytes may disagree on
// purpose, to reach the "?" form.
struct AddressCase {
    int family;
    std::vector<std::uint8_t> address;
    std::string interface;
    std::string text;
};

class AddressText : public ::testing::TestWithParam<AddressCase> {};

// Written alike whichever C library a program is linked with: the stand-ins use musl's, the core
// the system's, and both must print what the system's own would.
TEST_P(AddressText, IsTheSystemsConventionalForm) {
    const auto& c = GetParam();
    // addressText also expects the renderer to return true, so printing "?" for unusable bytes
    // counts as success; false is left for text that does not fit.
    EXPECT_EQ(addressText(c.family, c.address, c.interface), c.text);
}

// Splits each 16-bit word high byte first, the order of an address on the wire: 0xfd20 becomes
// 0xfd, 0x20. Eight words make one IPv6 address.
std::vector<std::uint8_t> words(std::initializer_list<unsigned> values) {
    std::vector<std::uint8_t> result;
    for (unsigned value : values) {
        result.push_back(static_cast<std::uint8_t>(value >> 8));
        result.push_back(static_cast<std::uint8_t>(value));
    }
    return result;
}

// The longest run of zero words is shortened even when it comes later: 1:0:0:2:0:0:0:3 has runs of
// two and three, giving 1:0:0:2::3. The dotted ending depends on the sixth word, so 0xfffe in
// place of 0xffff prints plain hexadecimal. Multicast takes a suffix by its scope: ff02 is
// link-local and gets %en0, ff05 is wider and does not.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressText,
    ::testing::Values(AddressCase{AF_INET, {192, 168, 1, 5}, "en0", "192.168.1.5"},
                      AddressCase{AF_INET6, words({0, 0, 0, 0, 0, 0, 0, 0}), "", "::"},
                      AddressCase{AF_INET6, words({0, 0, 0, 0, 0, 0, 0, 1}), "", "::1"},
                      AddressCase{AF_INET6, words({0xfd20, 0, 0, 0, 0, 0, 0, 0}), "", "fd20::"},
                      // A lone zero word stays; of two equal runs the first is shortened.
                      AddressCase{AF_INET6, words({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "", "2001:db8:0:1:1:1:1:1"},
                      AddressCase{AF_INET6, words({0x2001, 0, 0, 1, 0, 0, 1, 1}), "", "2001::1:0:0:1:1"},
                      AddressCase{AF_INET6, words({1, 0, 0, 2, 0, 0, 0, 3}), "", "1:0:0:2::3"},
                      // IPv4-mapped and IPv4-compatible addresses end in dotted form.
                      AddressCase{AF_INET6, words({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "", "::ffff:192.0.2.1"},
                      AddressCase{AF_INET6, words({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "", "::192.0.2.1"},
                      AddressCase{AF_INET6, words({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x0201}), "", "::fffe:c000:201"},
                      // Link-scoped addresses name their interface, when there is one.
                      AddressCase{AF_INET6, words({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "en0", "fe80::1%en0"},
                      AddressCase{AF_INET6, words({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "", "fe80::1"},
                      AddressCase{AF_INET6, words({0xff02, 0, 0, 0, 0, 0, 0, 0xfb}), "en0", "ff02::fb%en0"},
                      AddressCase{AF_INET6, words({0xff05, 0, 0, 0, 0, 0, 0, 0xfb}), "en0", "ff05::fb"},
                      // Bytes that are no address of the family.
                      AddressCase{AF_INET, {10, 0, 0}, "", "?"}, AddressCase{AF_INET6, {10, 0, 0, 1}, "", "?"},
                      AddressCase{AF_INET, {}, "", "?"}, AddressCase{AF_UNSPEC, {10, 0, 0, 1}, "", "?"}));

TEST(BsdText, TextsThatDoNotFitTheirRoomAreRefused) {
    char small[8];
    auto address = words({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(velmor_bsd_address(small, sizeof small, AF_INET6, address.data(), address.size(), "en0"));
    // "fe80::1" takes seven characters and a terminator, exactly the 8 bytes given, so just the
    // "%en0" suffix is missing. The call reports false, yet what it leaves behind is still a
    // terminated string.
    EXPECT_STREQ(small, "fe80::1");
    std::vector<std::uint8_t> hardware(32, 0xab);
    char text[VELMOR_BSD_TEXT_SIZE];
    EXPECT_FALSE(velmor_bsd_link_address(text, 20, hardware.data(), hardware.size()));
    EXPECT_TRUE(velmor_bsd_link_address(text, sizeof text, hardware.data(), hardware.size()));
    // 32 bytes of 0xab print as two digits each with 31 colons between them: 64 + 31 = 95
    // characters, far beyond the 20 bytes offered first.
    EXPECT_EQ(std::strlen(text), 32u * 3 - 1);
}

// Each byte is printed on its own without padding: 0x00 gives 0 and 0x0a gives a, but 0xb0 keeps
// both digits.
TEST(BsdText, HardwareAddressDropsLeadingZeros) {
    EXPECT_EQ(linkAddressText({0x00, 0x11, 0x22, 0x0a, 0xb0, 0xff}), "0:11:22:a:b0:ff");
}

// Synthetic kernel tables, so that every scoping rule can be shown on its own.
netlink::Link link(int index, const std::string& name, unsigned short type = ARPHRD_ETHER) {
    netlink::Link l;
    l.index = index;
    l.name = name;
    l.type = type;
    // This value shows up again in the mtu column of the route report.
    l.mtu = 1500;
    return l;
}

// Kernel indexes start at 1 and vector positions at 0, so links[1] is en0 with index 2 and
// links[3] is utun4 with index 4. Routes and neighbours refer to the index.
const std::vector<netlink::Link> links = {link(1, "lo", ARPHRD_LOOPBACK), link(2, "en0"), link(3, "en1"),
                                          link(4, "utun4", ARPHRD_NONE)};

// Makes a unicast route with a single hop. RTPROT_BOOT is what gives it the S flag in listings;
// tests that want a route without it overwrite the protocol. Without a gateway the hop is on-link
// and its gateway column names the link, as in link#2.
Route route(const std::string& destination, unsigned length, int interface, const std::string& gateway = "",
                     std::uint32_t table = RT_TABLE_MAIN, std::uint32_t metric = 0) {
    Route r;
    r.family = familyOf(destination);
    r.table = table;
    r.type = RTN_UNICAST;
    r.protocol = RTPROT_BOOT;
    r.prefixLength = static_cast<std::uint8_t>(length);
    r.destination = bytes(destination);
    r.priority = metric;
    Nexthop hop;
    hop.interface = interface;
    if (!gateway.empty()) {
        hop.gateway = bytes(gateway);
        hop.gatewayFamily = familyOf(gateway);
    }
    r.nexthops.push_back(hop);
    return r;
}

// Makes an IPv4 rule that looks up a table and suppresses nothing.
Rule rule(std::uint32_t priority, std::uint32_t table, bool selective) {
    Rule r;
    r.family = AF_INET;
    r.priority = priority;
    r.table = table;
    r.action = FR_ACT_TO_TBL;
    r.selective = selective;
    return r;
}

// The rules a Linux system starts with: local first, then main, then default. Tests copy them and
// append their own at the end, out of priority order, so the results they expect follow from the
// priority numbers and not from the position in the list.
const std::vector<Rule> stockRules = {rule(0, RT_TABLE_LOCAL, false), rule(32766, RT_TABLE_MAIN, false),
                                               rule(32767, RT_TABLE_DEFAULT, false)};

// Prints the tables and parses the text again, for tests that care about what a reader concludes
// and not about the exact columns.
Routes parsedListing(const Tables& inet, const Tables& inet6 = {}) {
    return parseRoutes(routeListing(links, inet, inet6), std::nullopt);
}

TEST(RouteListing, HasTheBsdSectionsAndColumns) {
    Tables inet{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("192.168.1.0", 24, 2)}, stockRules, {}};
    // Routes set up by the kernel or by router advertisements carry no S flag: UC here, UGc for
    // the IPv6 default below.
    inet.routes[1].protocol = RTPROT_KERNEL;
    Tables inet6{{route("::", 0, 2, "fe80::1"), route("fe80::", 64, 2)}, std::nullopt, {}};
    inet6.routes[0].protocol = RTPROT_RA;
    inet6.routes[1].protocol = RTPROT_KERNEL;
    EXPECT_EQ(routeListing(links, inet, inet6),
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
    // Both orders are tried so that the result must come from the metrics, 100 against 600, and
    // not from which route is met first.
    for (const auto& order : {std::vector{primary, fallback}, std::vector{fallback, primary}}) {
        auto listing = routeListing(links, Tables{order, stockRules, {}}, {});
        EXPECT_NE(listing.find("default            10.0.0.1           UGScI         en1\n"), std::string::npos) << listing;
        EXPECT_EQ(parseRoutes(listing, std::nullopt).uplink, (Uplink{"en0", "192.168.1.1"}));
    }
}

TEST(RouteListing, TablesOfSelectedTrafficAreScoped) {
    // A source rule (as for a second uplink) makes its table's tunnel default scoped: not a full tunnel.
    Tables selected{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 4, "", 100)}, stockRules, {}};
    // At 1000 this rule comes before main's 32766, so the tunnel's default would win if selective
    // rules counted for ordinary traffic.
    selected.rules->push_back(rule(1000, 100, true));
    EXPECT_FALSE(parsedListing(selected).fullTunnel);

    // A rule for everything but the tunnel's own marked packets sends all traffic there.
    Tables all = selected;
    // Same priority and table, but now for all traffic: table 100 is asked before main, and its
    // default through utun4 becomes the unscoped one.
    all.rules->back() = rule(1000, 100, false);
    Routes routes = parsedListing(all);
    EXPECT_TRUE(routes.fullTunnel);
    // The default through en0 is now overshadowed, but it still has to be reported as the uplink
    // beneath the tunnel.
    EXPECT_EQ(routes.uplink, (Uplink{"en0", "192.168.1.1"}));

    // No rule reaches the table at all.
    Tables unreachable{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 4, "", 100)}, stockRules, {}};
    EXPECT_FALSE(parsedListing(unreachable).fullTunnel);

    // Rules unknown: only the main table is taken as unscoped.
    Tables unknown = all;
    unknown.rules.reset();
    EXPECT_FALSE(parsedListing(unknown).fullTunnel);
}

TEST(RouteListing, RuleSuppressingShortPrefixesLeavesThemToLaterRules) {
    auto suppressing = rule(32764, RT_TABLE_MAIN, false);
    suppressing.suppressPrefixLength = 0;
    Tables tables{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("192.168.1.0", 24, 2),
                        route("0.0.0.0", 0, 4, "", 51820)},
                       stockRules, {}};
    tables.rules->push_back(suppressing);
    tables.rules->push_back(rule(32765, 51820, false));
    auto listing = routeListing(links, tables, {});
    EXPECT_NE(listing.find("default            192.168.1.1        UGScI         en0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("192.168.1          link#2             UCS           en0\n"), std::string::npos) << listing;
    Routes routes = parseRoutes(listing, std::nullopt);
    EXPECT_TRUE(routes.fullTunnel);
    EXPECT_EQ(routes.uplink, (Uplink{"en0", "192.168.1.1"}));
}

TEST(RouteListing, EarlierRuleWinsForTheSameDestination) {
    Tables tables{{route("0.0.0.0", 0, 2, "192.168.1.1"), route("0.0.0.0", 0, 3, "10.0.0.1", 200)},
                       stockRules, {}};
    // 500 comes before main's 32766, so table 200 supplies the ordinary default through en1 and
    // the one through en0 is merely scoped.
    tables.rules->push_back(rule(500, 200, false));
    EXPECT_EQ(parsedListing(tables).uplink, (Uplink{"en1", "10.0.0.1"}));
}

TEST(RouteListing, LeavesOutLocalTableOtherTypesAndUnknownInterfaces) {
    auto local = route("192.168.1.2", 32, 2, "", RT_TABLE_LOCAL);
    auto blackhole = route("10.30.0.0", 16, 4);
    blackhole.type = RTN_BLACKHOLE;
    // Index 99 belongs to none of the links, so there is no name to print for this route.
    auto stray = route("10.40.0.0", 16, 99);
    auto dead = route("10.50.0.0", 16, 4);
    // A dead hop is still listed, but as CS without U, unlike the three routes above, which give
    // no line.
    dead.nexthops[0].flags = RTNH_F_DEAD;
    auto listing = routeListing(links, Tables{{local, blackhole, stray, dead}, stockRules, {}}, {});
    EXPECT_EQ(listing.find("192.168.1.2"), std::string::npos);
    EXPECT_EQ(listing.find("10.30"), std::string::npos);
    EXPECT_EQ(listing.find("10.40"), std::string::npos);
    EXPECT_NE(listing.find("10.50/16           link#4             CS          utun4\n"), std::string::npos) << listing;
    // The one line left is not marked up, so the parser takes nothing from it and the result
    // equals an empty Routes.
    EXPECT_EQ(parseRoutes(listing, std::nullopt), Routes{});
}

// Both lines have the same destination and neither is scoped: hops of one route share its traffic,
// unlike two competing routes, where the later choice gets an I.
TEST(RouteListing, MultipathRouteGivesALinePerHop) {
    auto split = route("10.20.0.0", 16, 4, "10.8.0.1");
    Nexthop second;
    second.interface = 3;
    second.gateway = bytes("10.0.0.1");
    second.gatewayFamily = AF_INET;
    split.nexthops.push_back(second);
    auto listing = routeListing(links, Tables{{split}, stockRules, {}}, {});
    EXPECT_NE(listing.find("10.20/16           10.8.0.1           UGSc        utun4\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("10.20/16           10.0.0.1           UGSc          en1\n"), std::string::npos) << listing;
}

// A resolved neighbour is printed as a host route with its hardware address in the gateway column.
// The incomplete one has no such address and gives no line.
TEST(RouteListing, ResolvedNeighboursAreClonedHostRoutes) {
    Neighbour router{AF_INET, 2, bytes("192.168.1.1"), {0, 0x11, 0x22, 0x33, 0x44, 0x55}, NUD_REACHABLE};
    Neighbour pending{AF_INET, 2, bytes("192.168.1.9"), {}, NUD_INCOMPLETE};
    Tables inet{{route("0.0.0.0", 0, 2, "192.168.1.1")}, stockRules, {router, pending}};
    auto listing = routeListing(links, inet, {});
    EXPECT_NE(listing.find("192.168.1.1        0:11:22:33:44:55   UHLWIi        en0\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("192.168.1.9"), std::string::npos);
    // The router's host line must not disturb the uplink, whose gateway remains the IP address
    // from the default route.
    EXPECT_EQ(parseRoutes(listing, std::nullopt).uplink, (Uplink{"en0", "192.168.1.1"}));
}

// A route of length 0 prints both destination and mask as default. GATEWAY comes from the hop's
// gateway and STATIC from the protocol that route() sets.
TEST(RouteReport, NamesTheInterfaceAndGateway) {
    auto report = routeReport(AF_INET, bytes("198.51.100.7"), route("0.0.0.0", 0, 2, "192.168.1.1"), links[1]);
    EXPECT_EQ(report,
              "   route to: 198.51.100.7\n"
              "destination: default\n"
              "       mask: default\n"
              "    gateway: 192.168.1.1\n"
              "  interface: en0\n"
              "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
              " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
              "       0         0         0         0         0         0      1500         0 \n");
    // A length of 48 fills three 16-bit words of the mask, giving ffff:ffff:ffff::. This hop has
    // no gateway, so the interface line must follow the mask directly.
    auto network = routeReport(AF_INET6, bytes("fd20::5"), route("fd20::", 48, 4), links[3]);
    EXPECT_NE(network.find("destination: fd20::\n       mask: ffff:ffff:ffff::\n  interface: utun4\n"),
              std::string::npos)
        << network;
}

// The same address on two interfaces gives a line for each, in table order. A failed entry prints
// as incomplete even though its record holds a hardware address, while a stale one still shows its
// own. An address that is not in the table gives no lines.
TEST(ArpLines, ShowResolvedIncompleteAndPermanentEntries) {
    std::vector<Neighbour> table = {
        {AF_INET, 2, bytes("192.168.1.1"), {0, 0x11, 0x22, 0x33, 0x44, 0x55}, NUD_STALE},
        {AF_INET, 3, bytes("192.168.1.1"), {}, NUD_INCOMPLETE},
        {AF_INET, 2, bytes("192.168.1.7"), {2, 0, 0, 0, 0, 7}, NUD_PERMANENT},
        {AF_INET, 2, bytes("192.168.1.8"), {2, 0, 0, 0, 0, 8}, NUD_FAILED}};
    EXPECT_EQ(arpLines(links, table, bytes("192.168.1.1")),
              (std::vector<std::string>{"? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]",
                                        "? (192.168.1.1) at (incomplete) on en1 ifscope [ethernet]"}));
    EXPECT_EQ(arpLines(links, table, bytes("192.168.1.7")),
              (std::vector<std::string>{"? (192.168.1.7) at 2:0:0:0:0:7 on en0 ifscope permanent [ethernet]"}));
    EXPECT_EQ(arpLines(links, table, bytes("192.168.1.8")),
              (std::vector<std::string>{"? (192.168.1.8) at (incomplete) on en0 ifscope [ethernet]"}));
    EXPECT_TRUE(arpLines(links, table, bytes("192.168.1.2")).empty());
}

}  // namespace
}  // namespace velmor
