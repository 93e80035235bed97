#pragma once

// The kernel's interfaces, routes, policy rules, neighbours and addresses, read over a
// NETLINK_ROUTE socket into plain records. Each read replaces the list it fills (freed with
// velmor_free_list) and fails as the socket does, the list then left empty.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "LinuxPlatform/Netlink/NetlinkSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VELMOR_NAME_SIZE = 16,          // an interface name and its terminator
    VELMOR_ADDRESS_SIZE = 16,       // an IPv6 address, the longest
    VELMOR_LINK_ADDRESS_SIZE = 32,  // the kernel's longest hardware address
};

struct velmor_link {
    int index;
    char name[VELMOR_NAME_SIZE];
    unsigned short type;  // ARPHRD_*
    unsigned flags;       // IFF_*
    unsigned mtu;
    unsigned char address[VELMOR_LINK_ADDRESS_SIZE];
    size_t address_size;
};

struct velmor_nexthop {
    int interface;
    // As the kernel gave it; gateway_size 0 for a network reached directly on the interface. Only
    // the first VELMOR_ADDRESS_SIZE bytes are kept: a longer one is no address of the family.
    unsigned char gateway[VELMOR_ADDRESS_SIZE];
    size_t gateway_size;
    int gateway_family;  // RTA_VIA carries its own (an IPv4 route through an IPv6 neighbour)
    unsigned flags;      // RTNH_F_*
};

struct velmor_route {
    int family;
    uint32_t table;
    uint8_t type;      // RTN_*
    uint8_t protocol;  // RTPROT_*
    uint8_t tos;
    uint8_t prefix_length;
    // The family's size of it counts; zeros for a default route.
    unsigned char destination[VELMOR_ADDRESS_SIZE];
    uint32_t priority;  // the metric
    unsigned flags;     // RTM_F_*
    // One for a plain route, several for a multipath route.
    const struct velmor_nexthop *nexthops;
    size_t nexthop_count;
};

struct velmor_rule {
    int family;
    uint32_t table;
    uint32_t priority;
    uint8_t action;  // FR_ACT_*
    // The rule picks out only some traffic (by source, destination, interface, mark, user,
    // port...). A rule whose only condition is negated ("not fwmark") still takes nearly all.
    bool selective;
    // Routes of this prefix length or shorter are passed over by the rule; -1 when unset.
    int suppress_prefix_length;
};

struct velmor_neighbour {
    int family;
    int interface;
    unsigned char address[VELMOR_ADDRESS_SIZE];
    // Empty while unresolved.
    unsigned char link_address[VELMOR_LINK_ADDRESS_SIZE];
    size_t link_address_size;
    uint16_t state;  // NUD_*
};

struct velmor_address {
    int interface;
    // The address's label: the interface's name, or a name of its own ("en0:1"); IPv6
    // addresses carry none.
    char label[VELMOR_NAME_SIZE];
    // The local address (for a point-to-point link, this side's).
    unsigned char address[VELMOR_ADDRESS_SIZE];
    uint8_t prefix_length;
};

// A list of records; `hops` holds the next hops the routes of a route list point into.
struct velmor_list {
    void *items;
    size_t count;
    size_t capacity;
    struct velmor_nexthop *hops;
    size_t hop_count;
    size_t hop_capacity;
};

void velmor_free_list(struct velmor_list *list);

// The family's address size: 16 for AF_INET6, 4 otherwise.
size_t velmor_address_size(int family);

bool velmor_read_links(struct velmor_netlink *nl, struct velmor_list *links);
// Routes of every table (including local) of the family, cloned entries left out.
bool velmor_read_routes(struct velmor_netlink *nl, int family, struct velmor_list *routes);
bool velmor_read_rules(struct velmor_netlink *nl, int family, struct velmor_list *rules);
bool velmor_read_neighbours(struct velmor_netlink *nl, int family, struct velmor_list *neighbours);
bool velmor_read_addresses(struct velmor_netlink *nl, int family, struct velmor_list *addresses);
// The table entry the kernel matches for `destination` (of the family's size) when the traffic
// must leave through the interface: one route, or none when no route through it exists. The
// kernel's on-link guess for scoped lookups does not count as a route.
bool velmor_lookup_route(struct velmor_netlink *nl, int family, const unsigned char *destination, int interface,
                         struct velmor_list *routes);

#ifdef __cplusplus
}
#endif
