#pragma once

// The texts the BSD network tools print (netstat -rn, route -n get, arp -n), rendered from the
// Linux kernel's tables. The stand-in programs read the kernel and print these; the renderers
// themselves are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LinuxPlatform/Netlink.h"

namespace velmor::bsd {

// An address in BSD notation: dotted IPv4, or IPv6 with "%interface" for link-scoped addresses.
std::string addressText(int family, const std::vector<std::uint8_t>& address, const std::string& interface);

// The Destination column: "default"; an IPv4 network trimmed of its zero bytes by its address
// class, with "/length" when the mask is not the class's own ("10.8/16", "192.168.1", "0/1");
// a host as its full address; an IPv6 network as address/length.
std::string destinationText(int family, const std::vector<std::uint8_t>& address, unsigned length,
                            const std::string& interface);

// A hardware address as BSD prints it: hexadecimal parts without leading zeros ("0:11:22:33:44:55").
std::string linkAddressText(const std::vector<std::uint8_t>& address);

// What one address family of the kernel holds, for the route listing.
struct Tables {
    std::vector<netlink::Route> routes;
    // None when the rules could not be read: then only the main table counts as unscoped.
    std::optional<std::vector<netlink::Rule>> rules;
    std::vector<netlink::Neighbour> neighbours;
};

// The whole `netstat -rn` text: "Routing tables", then the "Internet:" and "Internet6:" sections.
// Routes of the local table and of types other than unicast are left out. A route is unscoped
// (no "I") when it is what ordinary traffic to its destination uses: it sits in a table that a
// rule consults for all traffic (main, normally) and no such route to the same destination
// comes before it (earlier rule, then lower metric); a rule that passes over short prefixes
// (suppress_prefixlength) does not take them. Routes of tables that only selected traffic
// reaches (by source, mark, interface...) and fallback routes of higher metric are scoped.
// Resolved neighbours appear as cloned host routes (W), as the BSD table lists them.
std::string routeListing(const std::vector<netlink::Link>& links, const Tables& inet, const Tables& inet6);

// The `route -n get` report for `destination` answered by `route` through `link`.
std::string routeReport(int family, const std::vector<std::uint8_t>& destination, const netlink::Route& route,
                        const netlink::Link& link);

// The `arp -n` lines for the entries of one IPv4 address ("? (ip) at mac on dev ifscope [ethernet]",
// "(incomplete)" for an unresolved one); none when the table has no entry for it.
std::vector<std::string> arpLines(const std::vector<netlink::Link>& links,
                                  const std::vector<netlink::Neighbour>& neighbours,
                                  const std::vector<std::uint8_t>& address);

}  // namespace velmor::bsd
