/*
 * Turns already fetched kernel routes, rules, neighbours and links into BSD-style text, keeping no
 * state between calls. The listing runs once per address family: it ranks the rules, picks the
 * preferred route for each destination, turns hops and resolved neighbours into sortable lines,
 * and pads them into columns. The route report and the ARP lines work on entries the caller has
 * already selected. All three share the address formatters, so an address is written alike in each
 * output, and entries whose interface index has no known link are left out of the listing and the
 * ARP lines.
 */
#include "LinuxPlatform/BsdTools.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>

namespace velmor::bsd {
namespace {

// True for an empty vector too, so an absent destination with length 0 also counts as the default
// route.
bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

unsigned fullLength(int family) { return family == AF_INET6 ? 128 : 32; }

std::string dotted(std::uint32_t value, int parts) {
    std::string text;
    for (int i = 0; i < parts; ++i) {
        if (i) text += '.';
        text += std::to_string((value >> (24 - 8 * i)) & 0xff);
    }
    return text;
}

// The class mask of an IPv4 address (A, B, or C for everything above).
std::uint32_t classMask(std::uint32_t address) {
    if ((address & 0x80000000u) == 0) return 0xff000000u;
    if ((address & 0xc0000000u) == 0x80000000u) return 0xffff0000u;
    return 0xffffff00u;
}

std::string ipv4Network(const std::vector<std::uint8_t>& bytes, unsigned length) {
    std::uint32_t address = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                            std::uint32_t(bytes[2]) << 8 | bytes[3];
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = length == 0 ? 0 : 0xffffffffu << (32 - length);
    std::uint32_t natural = classMask(address);
    std::string text;
    if (natural == 0xff000000u && (address & 0x00ffffffu) == 0)
        text = dotted(address, 1);
    else if (natural != 0xffffff00u && (address & 0x0000ffffu) == 0)
        text = dotted(address, 2);
    else if ((address & 0x000000ffu) == 0)
        text = dotted(address, 3);
    else
        text = dotted(address, 4);
    if (mask != natural) text += "/" + std::to_string(length);
    return text;
}

// Matches fe80::/10 and multicast whose scope nibble is 1 or 2. Such addresses are ambiguous
// without an interface; ff05::fb has scope 5 and gets no suffix.
bool linkScoped(int family, const std::vector<std::uint8_t>& a) {
    if (family != AF_INET6 || a.size() != 16) return false;
    bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    bool scopedMulticast = a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2);
    return linkLocal || scopedMulticast;
}

// Text wider than the column is kept whole, so a long entry shifts the rest of its row instead of
// losing characters.
std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// An empty result means the index is unknown, which the listing uses to skip the entry.
std::string nameOf(const std::vector<netlink::Link>& links, int index) {
    for (const auto& link : links)
        if (link.index == index) return link.name;
    return "";
}

const netlink::Link* linkOf(const std::vector<netlink::Link>& links, int index) {
    for (const auto& link : links)
        if (link.index == index) return &link;
    return nullptr;
}

// Made by the kernel itself or learnt from the network, not put there by someone.
bool automatic(std::uint8_t protocol) {
    return protocol == RTPROT_UNSPEC || protocol == RTPROT_KERNEL || protocol == RTPROT_REDIRECT ||
           protocol == RTPROT_RA;
}

// One row of the listing with its sort keys beside it. The raw address bytes are kept because
// sorting the rendered text would put "10" before "9". The order field is the row's position when
// it was added.
struct Line {
    std::vector<std::uint8_t> destination;
    unsigned length;
    bool scoped;
    std::size_t order;
    std::string columns[4];
};

std::string section(const char* title, int family, const std::vector<netlink::Link>& links, const Tables& tables) {
    // Rules that send all traffic to a table; without them only the main table is known.
    std::vector<netlink::Rule> general;
    if (tables.rules) {
        for (const auto& rule : *tables.rules)
            if (rule.action == FR_ACT_TO_TBL && !rule.selective) general.push_back(rule);
    } else {
        netlink::Rule main;
        main.table = RT_TABLE_MAIN;
        general.push_back(main);
    }
    // The priority of the first such rule that takes this route, if any does.
    auto rankOf = [&](const netlink::Route& route) -> std::optional<std::uint32_t> {
        std::optional<std::uint32_t> rank;
        for (const auto& rule : general)
            if (rule.table == route.table && static_cast<int>(route.prefixLength) > rule.suppressPrefixLength &&
                (!rank || rule.priority < *rank))
                rank = rule.priority;
        return rank;
    };

    std::vector<const netlink::Route*> usable;
    // The size check matters later: the IPv4 formatter indexes four bytes directly, and both
    // families compare the prefix length with their full length.
    for (const auto& route : tables.routes)
        if (route.table != RT_TABLE_LOCAL && route.type == RTN_UNICAST && !route.nexthops.empty() &&
            route.destination.size() == (family == AF_INET6 ? 16u : 4u) && route.prefixLength <= fullLength(family))
            usable.push_back(&route);

    // The one route ordinary traffic takes for each destination.
    using Key = std::tuple<std::vector<std::uint8_t>, unsigned, unsigned>;
    std::map<Key, std::pair<std::tuple<std::uint32_t, std::uint32_t, std::size_t>, const netlink::Route*>> chosen;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        // Routes in tables that no general rule reaches get no rank and never compete for their
        // destination.
        auto table = rankOf(*usable[i]);
        if (!table) continue;
        Key key{usable[i]->destination, usable[i]->prefixLength, usable[i]->tos};
        // Compared left to right, lowest first: rule priority, then metric, then input position. A
        // main-table route of metric 100 under rule 32766 therefore loses to one of metric 600
        // under rule 500. The position makes the earlier route win a full tie.
        auto rank = std::make_tuple(*table, usable[i]->priority, i);
        auto [at, added] = chosen.emplace(key, std::make_pair(rank, usable[i]));
        if (!added && rank < at->second.first) at->second = {rank, usable[i]};
    }

    std::vector<Line> lines;
    for (const auto* route : usable) {
        // Looking up a destination for which no route was ranked inserts an entry with a null
        // pointer. That differs from the route at hand, so the route counts as scoped.
        bool scoped = chosen[Key{route->destination, route->prefixLength, route->tos}].second != route;
        bool host = route->prefixLength == fullLength(family);
        // Each hop becomes its own line, while the scoped mark was decided for the whole route and
        // is shared by all its hops.
        for (const auto& hop : route->nexthops) {
            auto device = nameOf(links, hop.interface);
            if (device.empty()) continue;
            bool gateway = !hop.gateway.empty();
            std::string flags;
            // A dead next hop is still listed, but without U. The letters are appended in a fixed
            // order, so a gateway default set by hand reads "UGSc" and a kernel-made connected
            // network "UC".
            if (!(hop.flags & RTNH_F_DEAD)) flags += 'U';
            if (gateway) flags += 'G';
            if (host) flags += 'H';
            if (!gateway && !host) flags += 'C';
            if (!automatic(route->protocol)) flags += 'S';
            if (gateway && !host) flags += 'c';
            if (scoped) flags += 'I';
            // The gateway carries its own family because it may differ from the route's. The
            // device name is passed so that a link-local gateway gets its "%interface" suffix.
            std::string via = gateway ? addressText(hop.gatewayFamily, hop.gateway, device)
                                      : "link#" + std::to_string(hop.interface);
            lines.push_back(Line{route->destination, route->prefixLength, scoped, lines.size(),
                                 {destinationText(family, route->destination, route->prefixLength, device), via, flags,
                                  device}});
        }
    }
    // States in which the link address is usable. Incomplete and failed entries, and those in the
    // no-ARP state, have none of these bits and are left out.
    const std::uint16_t resolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    for (const auto& neighbour : tables.neighbours) {
        auto device = nameOf(links, neighbour.interface);
        if (device.empty() || neighbour.linkAddress.empty() || !(neighbour.state & resolved)) continue;
        // Neighbours are marked scoped, so a neighbour sorts after an unscoped host route to the
        // same address.
        lines.push_back(Line{neighbour.address, fullLength(family), true, lines.size(),
                             {addressText(family, neighbour.address, device), linkAddressText(neighbour.linkAddress),
                              family == AF_INET6 ? "UHLWI" : "UHLWIi", device}});
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::tie(a.destination, a.length, a.scoped, a.order) < std::tie(b.destination, b.length, b.scoped, b.order);
    });

    std::size_t width = family == AF_INET6 ? 39 : 18;
    auto row = [&](const std::string& destination, const std::string& gateway, const std::string& flags,
                   const std::string& device, const std::string& expire) {
        std::string text = pad(destination, width) + " " + pad(gateway, width) + " " + pad(flags, 10) + " " +
                           padLeft(device, 6) + (expire.empty() ? "" : " " + expire);
        return text + "\n";
    };
    std::string text = std::string(title) + "\n" + row("Destination", "Gateway", "Flags", "Netif", "Expire");
    for (const auto& line : lines) text += row(line.columns[0], line.columns[1], line.columns[2], line.columns[3], "");
    return text;
}

// Sets the leading bits one by one from the top of each byte: length 12 gives the bytes ff f0 00
// 00, printed as 255.240.0.0. Lengths beyond the address size stop at a full mask.
std::string maskText(int family, unsigned length) {
    std::vector<std::uint8_t> mask(family == AF_INET6 ? 16 : 4, 0);
    for (unsigned bit = 0; bit < length && bit < 8 * mask.size(); ++bit) mask[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
    return addressText(family, mask, "");
}

}  // namespace

std::string addressText(int family, const std::vector<std::uint8_t>& address, const std::string& interface) {
    // A family other than the two known ones expects size 0, and the second test then rejects the
    // empty address as well, so inet_ntop sees matching sizes.
    if (address.size() != (family == AF_INET6 ? 16u : family == AF_INET ? 4u : 0u) || address.empty()) return "?";
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, address.data(), buffer, sizeof buffer)) return "?";
    std::string text = buffer;
    if (linkScoped(family, address) && !interface.empty()) text += "%" + interface;
    return text;
}

// The order of the tests matters: the default route is caught first, then hosts, which carry no
// length. A nonzero address with length 0 is not a default and is written as a network. For IPv6
// the interface comes before the length, as in "fe80::%en0/64".
std::string destinationText(int family, const std::vector<std::uint8_t>& address, unsigned length,
                            const std::string& interface) {
    if (length == 0 && allZero(address)) return "default";
    if (length >= fullLength(family)) return addressText(family, address, interface);
    if (family == AF_INET && address.size() == 4) return ipv4Network(address, length);
    return addressText(family, address, interface) + "/" + std::to_string(length);
}

std::string linkAddressText(const std::vector<std::uint8_t>& address) {
    std::string text;
    // A byte needs at most two hexadecimal digits and the terminator.
    char part[4];
    for (std::size_t i = 0; i < address.size(); ++i) {
        std::snprintf(part, sizeof part, "%x", address[i]);
        if (i) text += ':';
        text += part;
    }
    return text;
}

std::string routeListing(const std::vector<netlink::Link>& links, const Tables& inet, const Tables& inet6) {
    return "Routing tables\n\n" + section("Internet:", AF_INET, links, inet) + "\n" +
           section("Internet6:", AF_INET6, links, inet6);
}

std::string routeReport(int family, const std::vector<std::uint8_t>& destination, const netlink::Route& route,
                        const netlink::Link& link) {
    // Picks the hop that leaves through the given link. The loop runs to the end, so the last of
    // several matches is used; with no match the report shows no gateway.
    const netlink::Nexthop* hop = nullptr;
    for (const auto& candidate : route.nexthops)
        if (candidate.interface == link.index) hop = &candidate;
    bool gateway = hop && !hop->gateway.empty();
    bool host = route.prefixLength >= fullLength(family);
    bool isDefault = route.prefixLength == 0 && allZero(route.destination);

    std::string text = "   route to: " + addressText(family, destination, link.name) + "\n";
    text += "destination: " + (isDefault ? std::string("default") : addressText(family, route.destination, link.name)) + "\n";
    // A host route has no mask line, and its HOST flag below comes from the same test.
    if (!host) text += "       mask: " + (isDefault ? std::string("default") : maskText(family, route.prefixLength)) + "\n";
    if (gateway) text += "    gateway: " + addressText(hop->gatewayFamily, hop->gateway, link.name) + "\n";
    text += "  interface: " + link.name + "\n";
    std::string flags = "UP";
    if (gateway) flags += ",GATEWAY";
    if (host) flags += ",HOST";
    flags += ",DONE";
    if (!automatic(route.protocol)) flags += ",STATIC";
    if (gateway && !host) flags += ",PRCLONING";
    text += "      flags: <" + flags + ">\n";
    text += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
    // Six zero columns stand before the MTU and one after it, each right-aligned to eight
    // characters to line up under the heading.
    for (int i = 0; i < 6; ++i) text += padLeft("0", 8) + "  ";
    text += padLeft(std::to_string(link.mtu), 8) + "  " + padLeft("0", 8) + " \n";
    return text;
}

std::vector<std::string> arpLines(const std::vector<netlink::Link>& links,
                                  const std::vector<netlink::Neighbour>& neighbours,
                                  const std::vector<std::uint8_t>& address) {
    std::vector<std::string> lines;
    for (const auto& neighbour : neighbours) {
        if (neighbour.family != AF_INET || neighbour.address != address) continue;
        const auto* link = linkOf(links, neighbour.interface);
        if (!link) continue;
        // Both conditions count: a failed entry that still carries an old link address prints as
        // incomplete. Unlike the listing, this test excludes states instead of naming the good
        // ones, so a no-ARP entry with a link address shows that address.
        bool resolved = !neighbour.linkAddress.empty() && !(neighbour.state & (NUD_INCOMPLETE | NUD_FAILED));
        std::string line = "? (" + addressText(AF_INET, address, "") + ") at " +
                           (resolved ? linkAddressText(neighbour.linkAddress) : "(incomplete)") + " on " + link->name +
                           " ifscope";
        if (neighbour.state & NUD_PERMANENT) line += " permanent";
        if (link->type == ARPHRD_ETHER) line += " [ethernet]";
        lines.push_back(line);
    }
    return lines;
}

}  // namespace velmor::bsd
