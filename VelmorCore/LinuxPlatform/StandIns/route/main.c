// route -n get -inet|-inet6 -ifscope DEV ADDR: the route to ADDR through DEV, if there is one.

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/netlink.h>

#include "LinuxPlatform/StandIns/BsdTools.h"
#include "LinuxPlatform/Netlink/RouteNetlink.h"
#include "LinuxPlatform/StandIns/ToolOutput.h"

// Returning 1 lets a caller write "return fail(...)" and so give the message and the exit status
// in one step.
static int fail(const struct velmor_failure *failure) {
    velmor_tool_fail("route", failure);
    return 1;
}

// Returns the exit status. Both lists belong to main, which frees them whichever return is taken
// here; link and route point into them, so they must outlive the report.
static int answer(struct velmor_netlink *nl, int family, const char *device, const unsigned char *address,
                  struct velmor_list *links, struct velmor_list *routes) {
    if (!velmor_read_links(nl, links)) return fail(&nl->failure);
    const struct velmor_link *all = links->items, *link = NULL;
    for (size_t i = 0; i < links->count; ++i)
        if (strcmp(all[i].name, device) == 0) link = &all[i];
    if (!link) {
        velmor_tool_complain("route: bad interface name: ", device, "\n", (char *)NULL);
        return 1;
    }
    if (!velmor_lookup_route(nl, family, address, link->index, routes)) return fail(&nl->failure);
    // An answer without routes leaves route null, the loop below does not run, and the case ends
    // as "not in table".
    const struct velmor_route *route = routes->count ? routes->items : NULL;
    bool through = false;
    // One next hop on the device is enough: for a device with index 7, next hops on 2 and 7 pass,
    // while 2 and 3 count as no route.
    for (size_t i = 0; route && i < route->nexthop_count; ++i)
        through = through || route->nexthops[i].interface == link->index;
    if (!through) {
        velmor_tool_complain("route: writing to routing socket: not in table\n", (char *)NULL);
        return 1;
    }
    struct velmor_text text = {0};
    velmor_bsd_route_report(&text, family, address, route, link);
    int status = 1;
    // A report that ran out of memory is not printed in part. If the printing itself fails, status
    // simply stays 1.
    if (text.failed)
        fail(&(struct velmor_failure){NULL, ENOMEM, false});
    else if (velmor_tool_print(&text))
        status = 0;
    velmor_text_free(&text);
    return status;
}

int main(int argc, char **argv) {
    if (argc != 7 || strcmp(argv[1], "-n") != 0 || strcmp(argv[2], "get") != 0 ||
        (strcmp(argv[3], "-inet") != 0 && strcmp(argv[3], "-inet6") != 0) || strcmp(argv[4], "-ifscope") != 0) {
        velmor_tool_complain("usage: route -n get -inet|-inet6 -ifscope interface address\n", (char *)NULL);
        return 64;
    }
    int family = strcmp(argv[3], "-inet6") == 0 ? AF_INET6 : AF_INET;
    unsigned char address[VELMOR_ADDRESS_SIZE];
    // inet_pton gives 1 only for text that is valid in this family, so an IPv4 address after
    // -inet6 is refused.
    if (inet_pton(family, argv[6], address) != 1) {
        velmor_tool_complain("route: bad address: ", argv[6], "\n", (char *)NULL);
        return 1;
    }
    struct velmor_netlink nl;
    if (!velmor_netlink_open(&nl, NETLINK_ROUTE)) return fail(&nl.failure);
    // Zeroed first, so that both can be freed below even when answer stops before filling them.
    struct velmor_list links = {0}, routes = {0};
    int status = answer(&nl, family, argv[5], address, &links, &routes);
    velmor_netlink_close(&nl);
    velmor_free_list(&links);
    velmor_free_list(&routes);
    return status;
}
