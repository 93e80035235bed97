#pragma once

// The texts the BSD network tools print (netstat -rn, route -n get, arp -n), rendered from the
// Linux kernel's tables. The stand-in programs read the kernel and print these; the renderers
// themselves are pure.

#include <stdbool.h>
#include <stddef.h>

#include "LinuxPlatform/Netlink/RouteNetlink.h"
#include "LinuxPlatform/StandIns/TextBuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for any one address or column text below, its terminator included.
enum { VELMOR_BSD_TEXT_SIZE = 104 };

// An address in BSD notation: dotted IPv4, or IPv6 with "%interface" for link-scoped addresses;
// "?" when `size` is not the family's. False when `capacity` is too small for it.
bool velmor_bsd_address(char *text, size_t capacity, int family, const unsigned char *address, size_t size,
                        const char *interface);

// The Destination column for an address of the family's size: "default"; an IPv4 network trimmed
// of its zero bytes by its address class, with "/length" when the mask is not the class's own
// ("10.8/16", "192.168.1", "0/1"); a host as its full address; an IPv6 network as address/length.
bool velmor_bsd_destination(char *text, size_t capacity, int family, const unsigned char *address, unsigned length,
                            const char *interface);

// A hardware address as BSD prints it: hexadecimal parts without leading zeros ("0:11:22:33:44:55").
bool velmor_bsd_link_address(char *text, size_t capacity, const unsigned char *address, size_t size);

// What one address family of the kernel holds, for the route listing.
struct velmor_bsd_tables {
    const struct velmor_route *routes;
    size_t route_count;
    // False when the rules could not be read: then only the main table counts as unscoped.
    bool rules_known;
    const struct velmor_rule *rules;
    size_t rule_count;
    const struct velmor_neighbour *neighbours;
    size_t neighbour_count;
};

// The whole `netstat -rn` text: "Routing tables", then the "Internet:" and "Internet6:" sections.
// Routes of the local table and of types other than unicast are left out. A route is unscoped
// (no "I") when it is what ordinary traffic to its destination uses: it sits in a table that a
// rule consults for all traffic (main, normally) and no such route to the same destination
// comes before it (earlier rule, then lower metric); a rule that passes over short prefixes
// (suppress_prefixlength) does not take them. Routes of tables that only selected traffic
// reaches (by source, mark, interface...) and fallback routes of higher metric are scoped.
// Resolved neighbours appear as cloned host routes (W), as the BSD table lists them.
void velmor_bsd_route_listing(struct velmor_text *text, const struct velmor_link *links, size_t link_count,
                              const struct velmor_bsd_tables *inet, const struct velmor_bsd_tables *inet6);

// The `route -n get` report for `destination` (of the family's size) answered by `route`
// through `link`.
void velmor_bsd_route_report(struct velmor_text *text, int family, const unsigned char *destination,
                             const struct velmor_route *route, const struct velmor_link *link);

// The `arp -n` lines, each ended by a line break, for the entries of one IPv4 address
// ("? (ip) at mac on dev ifscope [ethernet]", "(incomplete)" for an unresolved one); how many
// there are, none when the table has no entry for it.
size_t velmor_bsd_arp_lines(struct velmor_text *text, const struct velmor_link *links, size_t link_count,
                            const struct velmor_neighbour *neighbours, size_t neighbour_count,
                            const unsigned char *address);

#ifdef __cplusplus
}
#endif
