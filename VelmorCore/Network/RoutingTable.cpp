/*
 * Turns the text of a routing table into Routes in one pass over its lines. Each line is cut into
 * columns, filtered by its flags and interface, and may then add to several results: the uplink,
 * the directly attached networks and the prefixes of other tunnels. The interface classes come
 * from the platform table. The uplink is settled only after the last line, because a scoped
 * default route counts only as a fallback.
 */
#include "Network/RoutingTable.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Address.h"
#include "Support/Numbers.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

// One scalar of UTF-8 at `at`, with its length; a broken sequence reads as one opaque byte.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    // The leading bits give the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    if (length == 1) return {byte, 1};
    // Keeps the payload bits of the first byte. For C2 85 the mask is 0x1F, leaving 0x02; the loop
    // then makes 0x02 << 6 | 0x05 = 0x85, a line break.
    char32_t scalar = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        // Only one byte is consumed, so a line feed right after a cut-off sequence is still seen
        // as a break.
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        scalar = scalar << 6 | (next & 0x3F);
    }
    return {scalar, length};
}

bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Splits at every scalar the predicate accepts, dropping empty pieces.
template <class Separator>
std::vector<std::string_view> pieces(std::string_view text, Separator isSeparator) {
    std::vector<std::string_view> result;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        auto [scalar, length] = scalarAt(text, at);
        if (isSeparator(scalar)) {
            if (at > start) result.push_back(text.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    if (text.size() > start) result.push_back(text.substr(start));
    return result;
}

bool has(std::string_view flags, char flag) { return flags.find(flag) != std::string_view::npos; }

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Interfaces of another VPN (or of the own tunnel, which `own` has already taken out).
bool isTunnel(const std::string& name) {
    const auto& table = platform();
    return interfaceInClass(name, table.foreignTunnelInterfaces) || interfaceInClass(name, {table.ownTunnelPrefix});
}

bool isTunnelDevice(const std::string& name) {
    const auto& table = platform();
    return interfaceInClass(name, table.tunnelDeviceInterfaces) || interfaceInClass(name, {table.ownTunnelPrefix});
}

}  // namespace

Routes parseRoutes(std::string_view text, const std::optional<std::string>& own) {
    Routes routes;
    std::vector<Uplink> scoped;
    for (auto line : pieces(text, isLineBreak)) {
        auto fields = pieces(line, unicode::isWhitespaceOrNewline);
        // Titles and blank lines have too few columns; a heading row drops out below, since its
        // third column has no 'U'.
        if (fields.size() < 4) continue;
        std::string_view destination = fields[0], gateway = fields[1], flags = fields[2];
        std::string interface(fields[3]);

        if (!has(flags, 'U') || has(flags, 'W')) continue;
        // Must come before the checks below, or the own tunnel would be reported as a foreign one
        // that conflicts with itself.
        if (own && interface == *own) continue;
        bool isDefault = destination == "default";
        bool tunnel = isTunnel(interface);

        if (isDefault && interfaceInClass(interface, platform().physicalInterfaces)) {
            auto router = ipBytes(gateway);
            // Requires an IPv4 router, so an IPv6 or "link#" default route gives no uplink. Of
            // several unscoped ones the last wins.
            if (router && router->size() == 4) {
                Uplink candidate{interface, std::string(gateway)};
                if (has(flags, 'I'))
                    scoped.push_back(std::move(candidate));
                else
                    routes.uplink = std::move(candidate);
            }
        }

        if (startsWith(gateway, "link#") && !has(flags, 'H') && !isTunnelDevice(interface)) {
            auto prefix = routePrefix(destination);
            if (prefix && prefix->find(':') == std::string::npos) routes.attached.insert(*prefix);
        }

        if (!tunnel) continue;
        if (isDefault) {
            if (!has(flags, 'I')) routes.fullTunnel = true;
            continue;
        }
        auto prefix = routePrefix(destination);
        if (!prefix) continue;
        auto slash = prefix->rfind('/');
        auto length = numbers::parseInteger(std::string_view(*prefix).substr(slash + 1));
        if (!length) continue;
        // A /1 route such as 0/1 outranks the default route for half of all addresses, so it
        // counts as full tunnelling and not as a work prefix.
        if (*length == 0 || *length == 1) {
            routes.fullTunnel = true;
            continue;
        }
        auto address = std::string_view(*prefix).substr(0, slash);
        // Link-local and multicast routes say nothing about a work network; without this skip they
        // alone would set foreignTunnel.
        if (containsIP("fe80::/10", address) || containsIP("ff00::/8", address) || containsIP("224.0.0.0/4", address))
            continue;
        routes.foreignTunnel = true;
        if (containsIP(*prefix, Network::tun4) || containsIP(*prefix, Network::tun6)) routes.interfaceConflict = true;
        routes.work.insert(*prefix);
        routes.workRoutes[interface].insert(*prefix);
    }
    // With a tunnel holding the default route, the physical one may appear only as scoped. Two or
    // more candidates leave the uplink empty, as nothing here ranks them.
    if (!routes.uplink && (own || routes.fullTunnel) && scoped.size() == 1) routes.uplink = scoped.front();
    return routes;
}

}  // namespace velmor
