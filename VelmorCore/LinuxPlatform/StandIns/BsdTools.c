/*
 * Renders kernel routes, rules, links and neighbours, handed in as arrays, as the texts of the BSD
 * network tools. Single addresses and columns are built in fixed arrays through a span, and the
 * finished pieces are appended to a velmor_text. Both carry a failed flag that the code here sets
 * and does not clear, so a caller can render everything and test the flag once at the end. The
 * route listing first ranks the routes of a family to find those ordinary traffic takes, then
 * builds one line per next hop and neighbour, sorts the lines and prints them.
 */
#include "LinuxPlatform/StandIns/BsdTools.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>

// A text in a caller's fixed array; once something does not fit it stays failed.
struct span {
    char *text;
    size_t capacity;
    // Counts the characters written so far without the terminator, so text[length] is where the
    // next piece starts.
    size_t length;
    bool failed;
};

static struct span span_of(char *text, size_t capacity) {
    // An array without room starts out failed, which keeps put from ever writing to it.
    struct span span = {text, capacity, 0, capacity == 0};
    if (capacity) text[0] = 0;
    return span;
}

__attribute__((format(printf, 2, 3))) static void put(struct span *span, const char *format, ...) {
    if (span->failed) return;
    va_list arguments;
    va_start(arguments, format);
    int size = vsnprintf(span->text + span->length, span->capacity - span->length, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the piece needs without its terminator, so a size equal to the
    // room left is already too long: with 4 bytes left, "abc" fits and "abcd" does not.
    if (size < 0 || (size_t)size >= span->capacity - span->length) {
        span->failed = true;
        // Cuts off the partly written piece, so the text still ends after the last piece that
        // fitted whole.
        span->text[span->length] = 0;
        return;
    }
    span->length += (size_t)size;
}

static unsigned full_length(int family) { return family == AF_INET6 ? 128 : 32; }

static bool all_zero(const unsigned char *bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i]) return false;
    return true;
}

static void put_ipv4(struct span *span, const unsigned char *a) { put(span, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

// The conventional text: the longest run of two or more zero words (the first of equal ones)
// as "::", IPv4-compatible and IPv4-mapped addresses ending in dotted form, as the system's own
// C library writes them.
static void put_ipv6(struct span *span, const unsigned char *a) {
    unsigned words[8];
    // The bytes are in network order, so the first of each pair is the high half: 0xfe, 0x80
    // becomes 0xfe80.
    for (int i = 0; i < 8; ++i) words[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
    int best = -1, best_length = 0;
    for (int i = 0; i < 8;) {
        if (words[i]) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && !words[end]) ++end;
        // The strict comparison keeps the first of two equally long runs.
        if (end - i > best_length) best = i, best_length = end - i;
        i = end;
    }
    // A lone zero word is written as "0", not shortened.
    if (best_length < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + best_length) {
            // The run gives one colon and the word after it brings its own, which makes the pair:
            // fe80::1 comes out as "fe80", ":", ":1".
            if (i == best) put(span, ":");
            continue;
        }
        if (i) put(span, ":");
        if (i == 6 && best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xffff))) {
            put_ipv4(span, a + 12);
            return;
        }
        put(span, "%x", words[i]);
    }
    // A run that reaches the last word has no word after it to bring the second colon. For the
    // all-zero address this colon and the one from the loop are the whole text, "::".
    if (best >= 0 && best + best_length == 8) put(span, ":");
}

static bool link_scoped(int family, const unsigned char *a, size_t size) {
    if (family != AF_INET6 || size != 16) return false;
    // Matches fe80::/10: the top two bits of the second byte must be 10, so fe80 to febf qualify.
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    // The low four bits of the second byte are the multicast scope, so ff02::1 qualifies and
    // ff05::1 does not.
    bool scoped_multicast = a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2);
    return link_local || scoped_multicast;
}

static void put_address(struct span *span, int family, const unsigned char *address, size_t size,
                        const char *interface) {
    // An unknown family expects size 0, so a size of 0 has to be refused separately or it would
    // match and be printed as IPv6.
    if (size == 0 || size != (family == AF_INET6 ? 16u : family == AF_INET ? 4u : 0u)) {
        put(span, "?");
        return;
    }
    if (family == AF_INET)
        put_ipv4(span, address);
    else
        put_ipv6(span, address);
    if (link_scoped(family, address, size) && interface && *interface) put(span, "%%%s", interface);
}

bool velmor_bsd_address(char *text, size_t capacity, int family, const unsigned char *address, size_t size,
                        const char *interface) {
    struct span span = span_of(text, capacity);
    put_address(&span, family, address, size, interface);
    // On failure the array still holds a terminated text, cut after the last whole piece, unless
    // its capacity is 0.
    return !span.failed;
}

// The class mask of an IPv4 address (A, B, or C for everything above).
static uint32_t class_mask(uint32_t address) {
    // The leading bits decide: 10.x.x.x starts with 0 (8 bits of network), 172.16.x.x with 10 (16
    // bits), 192.168.x.x with 11 (24 bits).
    if ((address & 0x80000000u) == 0) return 0xff000000u;
    if ((address & 0xc0000000u) == 0x80000000u) return 0xffff0000u;
    return 0xffffff00u;
}

static void put_ipv4_network(struct span *span, const unsigned char *a, unsigned length) {
    uint32_t address = (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
    // Shifting a 32-bit value by 32 is undefined in C, so length 0 gets its mask directly. The
    // caller sends lengths of 32 and more elsewhere, which keeps the subtraction from wrapping.
    uint32_t mask = length == 0 ? 0 : 0xffffffffu << (32 - length);
    uint32_t natural = class_mask(address);
    if (natural == 0xff000000u && (address & 0x00ffffffu) == 0)
        put(span, "%u", a[0]);
    else if (natural != 0xffffff00u && (address & 0x0000ffffu) == 0)
        put(span, "%u.%u", a[0], a[1]);
    else if ((address & 0x000000ffu) == 0)
        put(span, "%u.%u.%u", a[0], a[1], a[2]);
    else
        put_ipv4(span, a);
    if (mask != natural) put(span, "/%u", length);
}

bool velmor_bsd_destination(char *text, size_t capacity, int family, const unsigned char *address, unsigned length,
                            const char *interface) {
    struct span span = span_of(text, capacity);
    size_t size = velmor_address_size(family);
    if (length == 0 && all_zero(address, size))
        put(&span, "default");
    else if (length >= full_length(family))
        put_address(&span, family, address, size, interface);
    else if (family == AF_INET)
        put_ipv4_network(&span, address, length);
    else {
        // The interface suffix belongs to the address, so it comes before the length, as in
        // "fe80::%eth0/64".
        put_address(&span, family, address, size, interface);
        put(&span, "/%u", length);
    }
    return !span.failed;
}

bool velmor_bsd_link_address(char *text, size_t capacity, const unsigned char *address, size_t size) {
    struct span span = span_of(text, capacity);
    // The separator goes before each part but the first, so a size of 0 gives an empty text and
    // still succeeds.
    for (size_t i = 0; i < size; ++i) put(&span, i ? ":%x" : "%x", address[i]);
    return !span.failed;
}

static const struct velmor_link *link_of(const struct velmor_link *links, size_t count, int index) {
    for (size_t i = 0; i < count; ++i)
        if (links[i].index == index) return &links[i];
    return NULL;
}

// Made by the kernel itself or learnt from the network, not put there by someone.
static bool automatic(uint8_t protocol) {
    // Decides the static mark in both the listing and the report. Any protocol not named here
    // counts as static, a route installed by a DHCP client under RTPROT_DHCP included.
    return protocol == RTPROT_UNSPEC || protocol == RTPROT_KERNEL || protocol == RTPROT_REDIRECT ||
           protocol == RTPROT_RA;
}

struct line {
    // Borrowed from the route or neighbour the line was made from, so the caller's tables must
    // outlive the line.
    const unsigned char *destination;
    size_t size;  // the destination's
    unsigned length;
    bool scoped;
    // The position in which the line was made; it settles ties, because qsort does not keep equal
    // elements in order.
    size_t order;
    char columns[4][VELMOR_BSD_TEXT_SIZE];
};

static int compare_lines(const void *left, const void *right) {
    const struct line *a = left, *b = right;
    // All lines of one sort come from the same section, so the size of either one serves for both.
    int bytes = memcmp(a->destination, b->destination, a->size);
    if (bytes) return bytes;
    if (a->length != b->length) return a->length < b->length ? -1 : 1;
    if (a->scoped != b->scoped) return a->scoped ? 1 : -1;
    return a->order < b->order ? -1 : a->order > b->order;
}

// A usable route and the place ordinary traffic would give it: the priority of the first rule
// for all traffic that takes it (none when no such rule does), then its metric, then its order.
struct candidate {
    const struct velmor_route *route;
    // The route's position among the usable ones; after sorting it still leads back to the route's
    // entry in section's chosen array.
    size_t order;
    bool ranked;
    uint32_t rank;
};

static int compare_candidates(const void *left, const void *right) {
    const struct candidate *a = left, *b = right;
    // The first three keys, destination, length and tos, bring the routes of a group together; the
    // keys after them put the preferred route first in its group.
    int bytes = memcmp(a->route->destination, b->route->destination, velmor_address_size(a->route->family));
    if (bytes) return bytes;
    if (a->route->prefix_length != b->route->prefix_length) return a->route->prefix_length < b->route->prefix_length ? -1 : 1;
    if (a->route->tos != b->route->tos) return a->route->tos < b->route->tos ? -1 : 1;
    // A route that no general rule takes comes after those that one does, so when the first of a
    // group is unranked the whole group is.
    if (a->ranked != b->ranked) return a->ranked ? -1 : 1;
    if (a->rank != b->rank) return a->rank < b->rank ? -1 : 1;
    if (a->route->priority != b->route->priority) return a->route->priority < b->route->priority ? -1 : 1;
    return a->order < b->order ? -1 : a->order > b->order;
}

static bool same_destination(const struct velmor_route *a, const struct velmor_route *b) {
    // Has to compare the same fields as the grouping keys of compare_candidates, or a group would
    // be split or merged when its first route is picked.
    return a->prefix_length == b->prefix_length && a->tos == b->tos &&
           memcmp(a->destination, b->destination, velmor_address_size(a->family)) == 0;
}

// The priority of the first rule for all traffic that takes this route, if any does.
static bool rank_of(const struct velmor_bsd_tables *tables, const struct velmor_route *route, uint32_t *rank) {
    // Stands in for the rules when they could not be read. The -1 suppresses nothing, since even a
    // default route's length 0 is greater.
    static const struct velmor_rule main_only = {.table = RT_TABLE_MAIN, .action = FR_ACT_TO_TBL,
                                                 .suppress_prefix_length = -1};
    const struct velmor_rule *rules = tables->rules_known ? tables->rules : &main_only;
    size_t count = tables->rules_known ? tables->rule_count : 1;
    bool ranked = false;
    for (size_t i = 0; i < count; ++i) {
        const struct velmor_rule *rule = &rules[i];
        if (rule->action != FR_ACT_TO_TBL || rule->selective) continue;
        // A rule suppressing length 0 passes over default routes (0 > 0 is false) but still takes
        // a /1. The cast keeps the comparison signed; as an unsigned value -1 would be the largest
        // number and no route would pass. The rules need not be sorted, as the lowest priority is
        // kept.
        if (rule->table == route->table && (int)route->prefix_length > rule->suppress_prefix_length &&
            (!ranked || rule->priority < *rank)) {
            *rank = rule->priority;
            ranked = true;
        }
    }
    return ranked;
}

static void put_row(struct velmor_text *text, size_t width, const char *destination, const char *gateway,
                    const char *flags, const char *device, const char *expire) {
    velmor_text_add_padded(text, destination, width, false);
    velmor_text_add_char(text, ' ');
    velmor_text_add_padded(text, gateway, width, false);
    velmor_text_add_char(text, ' ');
    velmor_text_add_padded(text, flags, 10, false);
    velmor_text_add_char(text, ' ');
    velmor_text_add_padded(text, device, 6, true);
    // The data rows pass an empty text here, so they end right after the device; the heading is
    // what fills this column.
    if (*expire) {
        velmor_text_add_char(text, ' ');
        velmor_text_add(text, expire);
    }
    velmor_text_add_char(text, '\n');
}

// A column or address that did not fit its room fails the whole text.
static void require_fit(struct velmor_text *text, bool fitted) {
    // Only ever sets the flag, so a later piece that fits cannot hide an earlier one that did not.
    if (!fitted) text->failed = true;
}

// A unicast route of the family outside the local table, with somewhere to go.
static bool usable_route(const struct velmor_route *route, int family) {
    // Both passes of section filter with this test, which is what keeps their positions and counts
    // in step.
    return route->table != RT_TABLE_LOCAL && route->type == RTN_UNICAST && route->nexthop_count > 0 &&
           route->family == family && route->prefix_length <= full_length(family);
}

static void section(struct velmor_text *text, const char *title, int family, const struct velmor_link *links,
                    size_t link_count, const struct velmor_bsd_tables *tables) {
    size_t size = velmor_address_size(family);
    struct candidate *candidates = NULL;
    bool *chosen = NULL;
    struct line *lines = NULL;
    size_t usable = 0, hops = 0, line_count = 0;

    // calloc may return NULL for zero elements, which would be taken for a lack of memory, so an
    // empty table skips the allocation.
    if (tables->route_count) {
        candidates = calloc(tables->route_count, sizeof *candidates);
        chosen = calloc(tables->route_count, sizeof *chosen);
        if (!candidates || !chosen) goto failed;
    }
    for (size_t i = 0; i < tables->route_count; ++i) {
        const struct velmor_route *route = &tables->routes[i];
        if (!usable_route(route, family)) continue;
        struct candidate *candidate = &candidates[usable];
        *candidate = (struct candidate){route, usable, false, 0};
        candidate->ranked = rank_of(tables, route, &candidate->rank);
        // An upper bound for the lines needed, one for each next hop; hops whose link is unknown
        // are dropped later and leave entries unused.
        hops += route->nexthop_count;
        ++usable;
    }
    // The one route ordinary traffic takes for each destination: the best ranked of its group.
    if (usable) qsort(candidates, usable, sizeof *candidates, compare_candidates);
    // Only the first of each sorted group can be chosen, and only if a general rule takes it. With
    // two default routes in main of metric 100 and 600, the first is chosen and the second will be
    // marked scoped.
    for (size_t i = 0; i < usable; ++i)
        if (candidates[i].ranked && (i == 0 || !same_destination(candidates[i - 1].route, candidates[i].route)))
            chosen[candidates[i].order] = true;

    // Keeps the sum below from wrapping to a small number, which would allocate too few lines.
    if (hops > SIZE_MAX - tables->neighbour_count) goto failed;
    if (hops + tables->neighbour_count) {
        lines = calloc(hops + tables->neighbour_count, sizeof *lines);
        if (!lines) goto failed;
    }
    for (size_t i = 0, order = 0; i < tables->route_count; ++i) {
        const struct velmor_route *route = &tables->routes[i];
        if (!usable_route(route, family)) continue;
        // The counter must advance once for each usable route, as in the first pass, even if none
        // of its hops gives a line; otherwise the later routes would read another route's entry.
        bool scoped = !chosen[order++];
        bool host = route->prefix_length == full_length(family);
        for (size_t h = 0; h < route->nexthop_count; ++h) {
            const struct velmor_nexthop *hop = &route->nexthops[h];
            const struct velmor_link *link = link_of(links, link_count, hop->interface);
            // Neither a line nor an order number is used up for a hop whose interface is not among
            // the links or has no name.
            if (!link || !link->name[0]) continue;
            const char *device = link->name;
            struct line *line = &lines[line_count];
            *line = (struct line){.destination = route->destination, .size = size, .length = route->prefix_length,
                                  .scoped = scoped, .order = line_count};
            bool gateway = hop->gateway_size > 0;
            char *flags = line->columns[2];
            size_t f = 0;
            // The letters are added in a fixed order. An unscoped default route through a gateway,
            // set by DHCP, gives "UGSc"; a subnet the kernel added for an interface gives "UC", or
            // "UCI" when scoped.
            if (!(hop->flags & RTNH_F_DEAD)) flags[f++] = 'U';
            if (gateway) flags[f++] = 'G';
            if (host) flags[f++] = 'H';
            if (!gateway && !host) flags[f++] = 'C';
            if (!automatic(route->protocol)) flags[f++] = 'S';
            if (gateway && !host) flags[f++] = 'c';
            if (scoped) flags[f++] = 'I';
            flags[f] = 0;
            bool fitted = velmor_bsd_destination(line->columns[0], VELMOR_BSD_TEXT_SIZE, family, route->destination,
                                                 route->prefix_length, device);
            if (gateway) {
                // The gateway's own family is used because it can differ from the route's, as when
                // an IPv4 route goes through an IPv6 next hop.
                fitted = fitted && velmor_bsd_address(line->columns[1], VELMOR_BSD_TEXT_SIZE, hop->gateway_family,
                                                      hop->gateway, hop->gateway_size, device);
            } else {
                struct span via = span_of(line->columns[1], VELMOR_BSD_TEXT_SIZE);
                // Without a gateway the column names the interface by number, for example
                // "link#3".
                put(&via, "link#%d", hop->interface);
                fitted = fitted && !via.failed;
            }
            struct span name = span_of(line->columns[3], VELMOR_BSD_TEXT_SIZE);
            put(&name, "%s", device);
            require_fit(text, fitted && !name.failed);
            ++line_count;
        }
    }
    // A neighbour in one of these states has a hardware address the kernel holds as known;
    // incomplete and failed entries are left out of the listing.
    const uint16_t resolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    for (size_t i = 0; i < tables->neighbour_count; ++i) {
        const struct velmor_neighbour *neighbour = &tables->neighbours[i];
        const struct velmor_link *link = link_of(links, link_count, neighbour->interface);
        if (!link || !link->name[0] || neighbour->link_address_size == 0 || !(neighbour->state & resolved)) continue;
        // The full length and the scoped mark make the neighbour sort after an unscoped host route
        // to the same address.
        struct line *line = &lines[line_count];
        *line = (struct line){.destination = neighbour->address, .size = size, .length = full_length(family), .scoped = true,
                              .order = line_count};
        bool fitted = velmor_bsd_address(line->columns[0], VELMOR_BSD_TEXT_SIZE, family, neighbour->address, size,
                                         link->name) &&
                      velmor_bsd_link_address(line->columns[1], VELMOR_BSD_TEXT_SIZE, neighbour->link_address,
                                              neighbour->link_address_size);
        struct span flags = span_of(line->columns[2], VELMOR_BSD_TEXT_SIZE);
        put(&flags, "%s", family == AF_INET6 ? "UHLWI" : "UHLWIi");
        struct span name = span_of(line->columns[3], VELMOR_BSD_TEXT_SIZE);
        put(&name, "%s", link->name);
        require_fit(text, fitted && !flags.failed && !name.failed);
        ++line_count;
    }
    // The columns are inside the lines and move with them, so sorting after rendering is enough to
    // put the rows in order.
    if (line_count) qsort(lines, line_count, sizeof *lines, compare_lines);

    size_t width = family == AF_INET6 ? 39 : 18;
    velmor_text_add(text, title);
    velmor_text_add_char(text, '\n');
    put_row(text, width, "Destination", "Gateway", "Flags", "Netif", "Expire");
    for (size_t i = 0; i < line_count; ++i)
        put_row(text, width, lines[i].columns[0], lines[i].columns[1], lines[i].columns[2], lines[i].columns[3], "");
    free(lines);
    free(chosen);
    free(candidates);
    return;

failed:
    // The jumps here all come before the title is written, so a failed section adds no text. The
    // pointers start as NULL, so freeing all three is valid whichever allocation failed.
    text->failed = true;
    free(lines);
    free(chosen);
    free(candidates);
}

void velmor_bsd_route_listing(struct velmor_text *text, const struct velmor_link *links, size_t link_count,
                              const struct velmor_bsd_tables *inet, const struct velmor_bsd_tables *inet6) {
    // A section that fails does not stop the next one; the failed flag in the text is what tells
    // the caller.
    velmor_text_add(text, "Routing tables\n\n");
    section(text, "Internet:", AF_INET, links, link_count, inet);
    velmor_text_add_char(text, '\n');
    section(text, "Internet6:", AF_INET6, links, link_count, inet6);
}

void velmor_bsd_route_report(struct velmor_text *text, int family, const unsigned char *destination,
                             const struct velmor_route *route, const struct velmor_link *link) {
    const struct velmor_nexthop *hop = NULL;
    // When several hops use the link the last one is taken. When none does, hop stays NULL and the
    // report has no gateway line.
    for (size_t i = 0; i < route->nexthop_count; ++i)
        if (route->nexthops[i].interface == link->index) hop = &route->nexthops[i];
    size_t size = velmor_address_size(family);
    bool gateway = hop && hop->gateway_size > 0;
    bool host = route->prefix_length >= full_length(family);
    bool is_default = route->prefix_length == 0 && all_zero(route->destination, size);

    char address[VELMOR_BSD_TEXT_SIZE];
    bool fitted = velmor_bsd_address(address, sizeof address, family, destination, size, link->name);
    velmor_text_add(text, "   route to: ");
    velmor_text_add(text, address);
    // One array serves all addresses, so each text is appended before the next is rendered. After
    // a first failure the later renderings are skipped and old text may be repeated, which does no
    // harm because the whole text is marked failed at the end.
    fitted = fitted && velmor_bsd_address(address, sizeof address, family, route->destination, size, link->name);
    velmor_text_add(text, "\ndestination: ");
    velmor_text_add(text, is_default ? "default" : address);
    velmor_text_add_char(text, '\n');
    if (!host) {
        unsigned char mask[VELMOR_ADDRESS_SIZE] = {0};
        // Sets the leading bits one at a time, from the top of each byte. A length of 20 fills two
        // bytes and sets 0x80, 0x40, 0x20 and 0x10 in the third, giving 255.255.240.0.
        for (unsigned bit = 0; bit < route->prefix_length && bit < 8 * size; ++bit)
            mask[bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
        // A mask belongs to no interface, so the empty name rules out a "%" suffix.
        fitted = fitted && velmor_bsd_address(address, sizeof address, family, mask, size, "");
        velmor_text_add(text, "       mask: ");
        velmor_text_add(text, is_default ? "default" : address);
        velmor_text_add_char(text, '\n');
    }
    if (gateway) {
        fitted = fitted && velmor_bsd_address(address, sizeof address, hop->gateway_family, hop->gateway,
                                              hop->gateway_size, link->name);
        velmor_text_add(text, "    gateway: ");
        velmor_text_add(text, address);
        velmor_text_add_char(text, '\n');
    }
    velmor_text_add(text, "  interface: ");
    velmor_text_add(text, link->name);
    velmor_text_add(text, "\n      flags: <UP");
    if (gateway) velmor_text_add(text, ",GATEWAY");
    if (host) velmor_text_add(text, ",HOST");
    velmor_text_add(text, ",DONE");
    if (!automatic(route->protocol)) velmor_text_add(text, ",STATIC");
    // The same condition as the "c" flag of the listing, so the two outputs agree about a route.
    if (gateway && !host) velmor_text_add(text, ",PRCLONING");
    velmor_text_add(text, ">\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
    // Fills the six columns from recvpipe to hopcount with zeros; the link's mtu follows, then a
    // zero for expire.
    for (int i = 0; i < 6; ++i) velmor_text_add(text, "       0  ");
    char mtu[24];
    struct span span = span_of(mtu, sizeof mtu);
    put(&span, "%u", link->mtu);
    velmor_text_add_padded(text, mtu, 8, true);
    fitted = fitted && !span.failed;
    velmor_text_add(text, "         0 \n");
    require_fit(text, fitted);
}

size_t velmor_bsd_arp_lines(struct velmor_text *text, const struct velmor_link *links, size_t link_count,
                            const struct velmor_neighbour *neighbours, size_t neighbour_count,
                            const unsigned char *address) {
    size_t lines = 0;
    for (size_t i = 0; i < neighbour_count; ++i) {
        const struct velmor_neighbour *neighbour = &neighbours[i];
        // Compares four bytes, so the caller's address must be an IPv4 one. The same address known
        // on two interfaces gives two lines.
        if (neighbour->family != AF_INET || memcmp(neighbour->address, address, 4) != 0) continue;
        const struct velmor_link *link = link_of(links, link_count, neighbour->interface);
        if (!link) continue;
        // Wider than the listing's test: an entry in state NUD_NOARP that has a hardware address
        // is printed with it here but is left out there.
        bool resolved = neighbour->link_address_size > 0 && !(neighbour->state & (NUD_INCOMPLETE | NUD_FAILED));
        char column[VELMOR_BSD_TEXT_SIZE];
        require_fit(text, velmor_bsd_address(column, sizeof column, AF_INET, address, 4, ""));
        velmor_text_add(text, "? (");
        velmor_text_add(text, column);
        velmor_text_add(text, ") at ");
        if (resolved) {
            require_fit(text, velmor_bsd_link_address(column, sizeof column, neighbour->link_address,
                                                            neighbour->link_address_size));
            velmor_text_add(text, column);
        } else {
            velmor_text_add(text, "(incomplete)");
        }
        velmor_text_add(text, " on ");
        velmor_text_add(text, link->name);
        velmor_text_add(text, " ifscope");
        if (neighbour->state & NUD_PERMANENT) velmor_text_add(text, " permanent");
        if (link->type == ARPHRD_ETHER) velmor_text_add(text, " [ethernet]");
        velmor_text_add_char(text, '\n');
        ++lines;
    }
    // Zero tells the caller that nothing was added for this address.
    return lines;
}
