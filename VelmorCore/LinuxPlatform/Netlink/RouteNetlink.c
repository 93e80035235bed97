/*
 * Turns the kernel's routing messages into arrays of plain records. A read builds a small request,
 * has the socket send it and keep the whole answer, then walks the kept messages with next_of and
 * adds one zeroed record for each that passes its checks. Attributes point into the answer held by
 * the socket, so whatever a record needs is copied out before the next request replaces it. Routes
 * take a further step: their next hops gather in one array shared by the list, and the pointers
 * into it are set last. When memory runs out midway the list is freed, so a caller does not see
 * half an answer.
 */
#include "LinuxPlatform/Netlink/RouteNetlink.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "LinuxPlatform/Netlink/CArray.h"

// The reads call this on the list they are given before filling it, so a new list must start
// zeroed: stray pointers would be passed to free. Freeing twice is harmless, as the list is zeroed
// afterwards. The next hops go too, and with them whatever a route's `nexthops` pointed at.
void velmor_free_list(struct velmor_list *list) {
    free(list->items);
    free(list->hops);
    *list = (struct velmor_list){0};
}

size_t velmor_address_size(int family) { return family == AF_INET6 ? 16 : 4; }

// A request: room for the netlink header, the fixed body, then attributes.
struct request {
    // The largest request made here is the IPv6 route lookup: 16 bytes of netlink header, 12 of
    // rtmsg, 20 for the destination and 8 for the interface, 56 in all.
    unsigned char bytes[128];
    size_t size;
};

// The size counts the header's room, which the socket fills in when sending, and is rounded up so
// that the first attribute starts on a multiple of four. The body is copied unchecked and must fit
// the 112 bytes after the header.
static struct request request_of(const void *body, size_t size) {
    struct request request = {{0}, NLMSG_HDRLEN + NLMSG_ALIGN(size)};
    memcpy(request.bytes + NLMSG_HDRLEN, body, size);
    return request;
}

// A request that does not fit its buffer (which holds every request made here).
static bool unfit(struct velmor_netlink *nl) {
    // Not marked as refused, since the kernel never saw the request.
    nl->failure = (struct velmor_failure){"netlink send", EMSGSIZE, false};
    return false;
}

// Adds a zeroed record at the end, so that a field whose attribute is missing reads as 0. Growing
// may move the array, so a record's pointer holds only until the next call. A list must be given
// the same record size each time, because the position is computed from it.
static void *add_item(struct velmor_netlink *nl, struct velmor_list *list, size_t size) {
    if (!velmor_reserve(&list->items, &list->capacity, list->count, 1, size)) {
        nl->failure = (struct velmor_failure){"netlink receive", ENOMEM, false};
        return NULL;
    }
    void *item = (unsigned char *)list->items + list->count++ * size;
    memset(item, 0, size);
    return item;
}

// A dump into a list made empty first; on failure the list stays empty.
static bool dump(struct velmor_netlink *nl, struct velmor_list *list, uint16_t type, struct request *request) {
    velmor_free_list(list);
    return velmor_netlink_dump(nl, type, request->bytes, request->size);
}

// Copies up to the first zero byte, or the whole attribute if it has none, cut to 15 characters so
// that the terminator fits. The five bytes of "eth0" and its zero give a size of 4. A missing
// attribute gives an empty name.
static void copy_name(char *name, const struct velmor_attribute *attribute) {
    size_t size = 0;
    if (attribute->present) {
        const unsigned char *end = memchr(attribute->data, 0, attribute->size);
        size = end ? (size_t)(end - attribute->data) : attribute->size;
        if (size >= VELMOR_NAME_SIZE) size = VELMOR_NAME_SIZE - 1;
        memcpy(name, attribute->data, size);
    }
    name[size] = 0;
}

// Returns the number of bytes kept, at most `capacity`. It goes by the size alone and does not
// look at `present`, so a missing attribute must stand in the table with size 0.
static size_t copy_bytes(unsigned char *to, size_t capacity, const struct velmor_attribute *attribute) {
    size_t size = attribute->size < capacity ? attribute->size : capacity;
    if (size > 0) memcpy(to, attribute->data, size);
    return size;
}

// The reason is already in the socket's failure, set by add_item or add_hop; this only empties the
// list.
static bool fail_list(struct velmor_list *list) {
    velmor_free_list(list);
    return false;
}

// The next kept message of `type` that holds its fixed header whole: the header copied out, its
// attributes found.
static bool next_of(const struct velmor_netlink *nl, size_t *at, uint16_t type, void *header, size_t size,
                    struct velmor_attribute *table, size_t count) {
    struct velmor_message message;
    while (velmor_netlink_next(nl, at, &message)) {
        // The size check comes before the copy below, which reads `size` bytes, and before the
        // attributes, which start right after them. Messages passed over still move *at, so the
        // walk goes on.
        if (message.type != type || message.size < size) continue;
        memcpy(header, message.payload, size);
        velmor_message_attributes(&message, size, table, count);
        return true;
    }
    return false;
}

bool velmor_read_links(struct velmor_netlink *nl, struct velmor_list *links) {
    struct ifinfomsg body = {.ifi_family = AF_UNSPEC};
    struct request request = request_of(&body, sizeof body);
    // Without the statistics, which the kernel gathers from every CPU for each interface and
    // which make up most of each answer.
    uint32_t filter = RTEXT_FILTER_SKIP_STATS;
    // Needed besides the freeing in dump, because the return through unfit comes before dump is
    // reached and must leave the list empty as well.
    velmor_free_list(links);
    if (!velmor_add_attribute(request.bytes, sizeof request.bytes, &request.size, IFLA_EXT_MASK, &filter, sizeof filter))
        return unfit(nl);
    if (!dump(nl, links, RTM_GETLINK, &request)) return false;
    struct ifinfomsg header;
    // Attribute types index the table directly, hence one entry more than the highest type. Types
    // newer than these headers fall outside and are passed over.
    struct velmor_attribute attributes[IFLA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWLINK, &header, sizeof header, attributes, IFLA_MAX + 1);) {
        struct velmor_link *link = add_item(nl, links, sizeof *link);
        if (!link) return fail_list(links);
        link->index = header.ifi_index;
        link->type = header.ifi_type;
        link->flags = header.ifi_flags;
        copy_name(link->name, &attributes[IFLA_IFNAME]);
        link->address_size = copy_bytes(link->address, sizeof link->address, &attributes[IFLA_ADDRESS]);
        velmor_attribute_u32(&attributes[IFLA_MTU], &link->mtu);
    }
    return true;
}

// The gateway comes either as RTA_GATEWAY, in the route's own family, or as RTA_VIA, which starts
// with a family of its own; the first wins if both are there. With neither, the zeroed hop keeps
// gateway_size 0. The size recorded is the one sent, not the one kept: a 20-byte gateway has its
// first 16 bytes copied and gateway_size 20.
static void read_gateway(const struct velmor_attribute *attributes, int family, struct velmor_nexthop *hop) {
    const struct velmor_attribute *gateway = &attributes[RTA_GATEWAY], *via = &attributes[RTA_VIA];
    if (gateway->present) {
        copy_bytes(hop->gateway, sizeof hop->gateway, gateway);
        hop->gateway_size = gateway->size;
        hop->gateway_family = family;
    } else if (via->present && via->size >= sizeof(struct rtvia)) {
        struct rtvia header;
        memcpy(&header, via->data, sizeof header);
        hop->gateway_family = header.rtvia_family;
        // What follows the two-byte family is the address: an RTA_VIA of 18 bytes holds a 16-byte
        // IPv6 address.
        struct velmor_attribute address = {via->data + sizeof header, via->size - sizeof header, true};
        copy_bytes(hop->gateway, sizeof hop->gateway, &address);
        hop->gateway_size = address.size;
    }
}

// The array is grown through a void pointer and stored back, since it may have moved. The returned
// hop is therefore good only until the next call.
static struct velmor_nexthop *add_hop(struct velmor_netlink *nl, struct velmor_list *routes) {
    void *hops = routes->hops;
    if (!velmor_reserve(&hops, &routes->hop_capacity, routes->hop_count, 1, sizeof *routes->hops)) {
        nl->failure = (struct velmor_failure){"netlink receive", ENOMEM, false};
        return NULL;
    }
    routes->hops = hops;
    struct velmor_nexthop *hop = &routes->hops[routes->hop_count++];
    *hop = (struct velmor_nexthop){0};
    return hop;
}

// Reads a route message into the list. Its next hops follow the earlier routes' in the list's hop
// array; the routes' pointers into it are set once the whole answer is read (the array moves as
// it grows).
static bool parse_route(struct velmor_netlink *nl, const struct rtmsg *message,
                        const struct velmor_attribute *attributes, struct velmor_list *routes, bool *kept) {
    *kept = false;
    struct rtmsg header = *message;
    // Another family is no failure: true is returned with *kept still false, and nothing has been
    // added to the list.
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return true;
    struct velmor_route *route = add_item(nl, routes, sizeof *route);
    if (!route) return false;
    route->family = header.rtm_family;
    // The header's table field has eight bits, so a table such as 1000 can only be given by
    // RTA_TABLE. The header's value stands when that attribute is missing.
    route->table = header.rtm_table;
    velmor_attribute_u32(&attributes[RTA_TABLE], &route->table);
    route->type = header.rtm_type;
    route->protocol = header.rtm_protocol;
    route->tos = header.rtm_tos;
    route->prefix_length = header.rtm_dst_len;
    route->flags = header.rtm_flags;
    velmor_attribute_u32(&attributes[RTA_PRIORITY], &route->priority);
    copy_bytes(route->destination, velmor_address_size(route->family), &attributes[RTA_DST]);
    // Hops added from here on belong to this route; the count is taken from the difference at the
    // end.
    size_t first = routes->hop_count;

    const struct velmor_attribute *multipath = &attributes[RTA_MULTIPATH];
    uint32_t interface;
    if (multipath->present) {
        size_t at = 0;
        // The first test must come first: the step below rounds up and can pass the end. A last
        // entry of 13 bytes moves `at` on by 16, and the subtraction would then wrap to a huge
        // number.
        while (at < multipath->size && multipath->size - at >= sizeof(struct rtnexthop)) {
            struct rtnexthop entry;
            memcpy(&entry, multipath->data + at, sizeof entry);
            // A length of 0 would never move `at`, and one past the end would read outside the
            // attribute. The hops read before such an entry are kept.
            if (entry.rtnh_len < sizeof entry || entry.rtnh_len > multipath->size - at) break;
            struct velmor_nexthop *hop = add_hop(nl, routes);
            if (!hop) return false;
            hop->interface = entry.rtnh_ifindex;
            hop->flags = entry.rtnh_flags;
            struct velmor_attribute inner[RTA_MAX + 1];
            // RTNH_LENGTH(0) is the eight-byte entry header. An entry of 16 bytes leaves 8 for its
            // attributes, enough for one IPv4 gateway: four of header, four of address.
            velmor_attributes(multipath->data + at + RTNH_LENGTH(0), entry.rtnh_len - RTNH_LENGTH(0), inner,
                              RTA_MAX + 1);
            read_gateway(inner, route->family, hop);
            at += RTNH_ALIGN(entry.rtnh_len);
        }
    } else if (velmor_attribute_u32(&attributes[RTA_OIF], &interface)) {
        struct velmor_nexthop *hop = add_hop(nl, routes);
        if (!hop) return false;
        hop->interface = (int)interface;
        // The low eight bits of the route's flags are the next hop's (RTNH_F_*); the RTM_F_* flags
        // start above them.
        hop->flags = header.rtm_flags & 0xff;
        read_gateway(attributes, route->family, hop);
    }
    // Stays 0 for a route with neither a multipath nor an interface, such as a blackhole.
    route->nexthop_count = routes->hop_count - first;
    *kept = true;
    return true;
}

// Must run after the last add_hop, and works because the hops lie in the order of their routes
// with none left over from dropped ones. With counts 2, 0 and 1, the routes get the array's start,
// NULL, and the start plus 2.
static void point_at_hops(struct velmor_list *routes) {
    struct velmor_route *route = routes->items;
    size_t first = 0;
    for (size_t i = 0; i < routes->count; ++i) {
        route[i].nexthops = route[i].nexthop_count ? routes->hops + first : NULL;
        first += route[i].nexthop_count;
    }
}

bool velmor_read_routes(struct velmor_netlink *nl, int family, struct velmor_list *routes) {
    struct rtmsg body = {.rtm_family = (unsigned char)family};
    struct request request = request_of(&body, sizeof body);
    if (!dump(nl, routes, RTM_GETROUTE, &request)) return false;
    struct rtmsg header;
    struct velmor_attribute attributes[RTA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWROUTE, &header, sizeof header, attributes, RTA_MAX + 1);) {
        bool kept;
        if (!parse_route(nl, &header, attributes, routes, &kept)) return fail_list(routes);
        if (!kept) continue;
        struct velmor_route *route = (struct velmor_route *)routes->items + routes->count - 1;
        // The route just read is the last in the list and its hops are the last in the hop array,
        // so lowering both counts takes it out. Lowering only one would shift the hops of the
        // routes after it.
        if (route->family != family || (route->flags & RTM_F_CLONED)) {
            routes->hop_count -= route->nexthop_count;
            --routes->count;
        }
    }
    point_at_hops(routes);
    return true;
}

bool velmor_lookup_route(struct velmor_netlink *nl, int family, const unsigned char *destination, int interface,
                         struct velmor_list *routes) {
    velmor_free_list(routes);
    size_t size = velmor_address_size(family);
    // The prefix covers the whole address: 32 bits for IPv4, 128 for IPv6.
    struct rtmsg body = {.rtm_family = (unsigned char)family, .rtm_dst_len = (unsigned char)(8 * size)};
    // The matched table entry itself: without it a scoped IPv4 lookup answers "on link" for any
    // address, route or not.
    body.rtm_flags = RTM_F_FIB_MATCH;
    struct request request = request_of(&body, sizeof body);
    if (!velmor_add_attribute(request.bytes, sizeof request.bytes, &request.size, RTA_DST, destination, size) ||
        !velmor_add_attribute(request.bytes, sizeof request.bytes, &request.size, RTA_OIF, &interface, sizeof interface))
        return unfit(nl);
    // A refusal by the kernel counts as "no route": true with an empty list, the refusal still
    // readable in nl->failure. Any other failure returns false.
    if (!velmor_netlink_request(nl, RTM_GETROUTE, request.bytes, request.size)) return nl->failure.refused;
    struct rtmsg header;
    struct velmor_attribute attributes[RTA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWROUTE, &header, sizeof header, attributes, RTA_MAX + 1);) {
        bool kept;
        if (!parse_route(nl, &header, attributes, routes, &kept)) return fail_list(routes);
        // The first route read is the answer, so the list holds one at most.
        if (kept) break;
    }
    point_at_hops(routes);
    return true;
}

bool velmor_read_rules(struct velmor_netlink *nl, int family, struct velmor_list *rules) {
    struct fib_rule_hdr body = {.family = (unsigned char)family};
    struct request request = request_of(&body, sizeof body);
    if (!dump(nl, rules, RTM_GETRULE, &request)) return false;
    struct fib_rule_hdr header;
    struct velmor_attribute a[FRA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWRULE, &header, sizeof header, a, FRA_MAX + 1);) {
        if (header.family != family) continue;
        struct velmor_rule *rule = add_item(nl, rules, sizeof *rule);
        if (!rule) return fail_list(rules);
        rule->family = header.family;
        rule->table = header.table;
        // As with routes, the header's eight-bit table stands unless the attribute gives the full
        // number.
        velmor_attribute_u32(&a[FRA_TABLE], &rule->table);
        velmor_attribute_u32(&a[FRA_PRIORITY], &rule->priority);
        rule->action = header.action;
        uint32_t mark = 0, mask = 0;
        velmor_attribute_u32(&a[FRA_FWMARK], &mark);
        velmor_attribute_u32(&a[FRA_FWMASK], &mask);
        // For the protocol and l3mdev attributes a zero byte means no condition, so being present
        // is not enough; the size is checked before that byte is read.
        bool protocol = a[FRA_IP_PROTO].present && a[FRA_IP_PROTO].size >= 1 && a[FRA_IP_PROTO].data[0];
        bool l3mdev = a[FRA_L3MDEV].present && a[FRA_L3MDEV].size >= 1 && a[FRA_L3MDEV].data[0];
        // Mark and mask count by value: "fwmark 0/0xff" is a condition through its mask, while
        // zeros in both are none. The names, ranges, tunnel id and flow count by being there.
        bool condition = header.src_len || header.dst_len || header.tos || a[FRA_IIFNAME].present ||
                         a[FRA_OIFNAME].present || mark || mask || a[FRA_UID_RANGE].present || protocol ||
                         a[FRA_SPORT_RANGE].present || a[FRA_DPORT_RANGE].present || l3mdev || a[FRA_TUN_ID].present ||
                         a[FRA_FLOW].present;
        rule->selective = condition && !(header.flags & FIB_RULE_INVERT);
        // All ones stands for unset, so a missing attribute and one carrying that value both end
        // as -1. A value of 0 is kept and passes over default routes only.
        uint32_t suppress = 0xffffffffu;
        velmor_attribute_u32(&a[FRA_SUPPRESS_PREFIXLEN], &suppress);
        rule->suppress_prefix_length = suppress > 128 ? -1 : (int)suppress;
    }
    return true;
}

bool velmor_read_neighbours(struct velmor_netlink *nl, int family, struct velmor_list *neighbours) {
    struct ndmsg body = {.ndm_family = (unsigned char)family};
    struct request request = request_of(&body, sizeof body);
    if (!dump(nl, neighbours, RTM_GETNEIGH, &request)) return false;
    struct ndmsg header;
    struct velmor_attribute a[NDA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWNEIGH, &header, sizeof header, a, NDA_MAX + 1);) {
        if (header.ndm_family != family) continue;
        // A neighbour without an address of exactly the family's size is left out, so the copy
        // below always takes a whole address.
        if (!a[NDA_DST].present || a[NDA_DST].size != velmor_address_size(family)) continue;
        struct velmor_neighbour *neighbour = add_item(nl, neighbours, sizeof *neighbour);
        if (!neighbour) return fail_list(neighbours);
        neighbour->family = family;
        neighbour->interface = header.ndm_ifindex;
        copy_bytes(neighbour->address, sizeof neighbour->address, &a[NDA_DST]);
        // Without this attribute the size stays at the 0 that add_item wrote.
        if (a[NDA_LLADDR].present)
            neighbour->link_address_size =
                copy_bytes(neighbour->link_address, sizeof neighbour->link_address, &a[NDA_LLADDR]);
        neighbour->state = header.ndm_state;
    }
    return true;
}

bool velmor_read_addresses(struct velmor_netlink *nl, int family, struct velmor_list *addresses) {
    struct ifaddrmsg body = {.ifa_family = (unsigned char)family};
    struct request request = request_of(&body, sizeof body);
    if (!dump(nl, addresses, RTM_GETADDR, &request)) return false;
    struct ifaddrmsg header;
    struct velmor_attribute a[IFA_MAX + 1];
    for (size_t at = 0; next_of(nl, &at, RTM_NEWADDR, &header, sizeof header, a, IFA_MAX + 1);) {
        if (header.ifa_family != family) continue;
        // IFA_ADDRESS is the peer's address on a point-to-point link; IFA_LOCAL is ours.
        const struct velmor_attribute *address = a[IFA_LOCAL].present ? &a[IFA_LOCAL] : &a[IFA_ADDRESS];
        // Checked before the record is added, so that an entry without a usable address leaves no
        // empty record behind.
        if (!address->present || address->size != velmor_address_size(family)) continue;
        struct velmor_address *entry = add_item(nl, addresses, sizeof *entry);
        if (!entry) return fail_list(addresses);
        entry->interface = (int)header.ifa_index;
        copy_name(entry->label, &a[IFA_LABEL]);
        copy_bytes(entry->address, sizeof entry->address, address);
        entry->prefix_length = header.ifa_prefixlen;
    }
    return true;
}
