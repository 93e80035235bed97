// netstat -rn: the kernel's routes in the BSD layout.

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/netlink.h>

#include "LinuxPlatform/StandIns/BsdTools.h"
#include "LinuxPlatform/Netlink/RouteNetlink.h"
#include "LinuxPlatform/StandIns/ToolOutput.h"

// What the listing needs of one family: its routes, rules and neighbours.
struct family_lists {
    // The tables built from these copy only the item pointers and counts, so the lists must stay
    // unfreed until the listing is made.
    struct velmor_list routes, rules, neighbours;
};

// Fills the tables only when it returns true. On false, whatever was already read stays in the
// lists for the caller to free.
static bool read_tables(struct velmor_netlink *nl, int family, struct family_lists *lists,
                        struct velmor_bsd_tables *tables) {
    if (!velmor_read_routes(nl, family, &lists->routes)) return false;
    // Without the rules only the main table is known to carry ordinary traffic.
    bool rules = velmor_read_rules(nl, family, &lists->rules);
    // Routes and neighbours are required, while a failed rules read is only passed on as the flag
    // in the tables.
    if (!velmor_read_neighbours(nl, family, &lists->neighbours)) return false;
    *tables = (struct velmor_bsd_tables){lists->routes.items, lists->routes.count, rules, lists->rules.items,
                                         lists->rules.count, lists->neighbours.items, lists->neighbours.count};
    return true;
}

static void free_lists(struct family_lists *lists) {
    velmor_free_list(&lists->routes);
    velmor_free_list(&lists->rules);
    velmor_free_list(&lists->neighbours);
}

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "-rn") != 0) {
        velmor_tool_complain("usage: netstat -rn\n", (char *)NULL);
        return 64;
    }
    int status = 1;
    struct velmor_netlink nl;
    struct velmor_list links = {0};
    struct family_lists inet = {0}, inet6 = {0};
    // Left unset: the listing uses them only after both read_tables calls have succeeded.
    struct velmor_bsd_tables inet_tables, inet6_tables;
    // One socket serves all the reads in turn; the first that fails skips the rest and leads to
    // the nl.failure report.
    if (velmor_netlink_open(&nl, NETLINK_ROUTE) && velmor_read_links(&nl, &links) &&
        read_tables(&nl, AF_INET, &inet, &inet_tables) && read_tables(&nl, AF_INET6, &inet6, &inet6_tables)) {
        struct velmor_text text = {0};
        velmor_bsd_route_listing(&text, links.items, links.count, &inet_tables, &inet6_tables);
        // Checked once for both families, so lack of memory gives an error line instead of half a
        // listing.
        if (text.failed)
            velmor_tool_fail("netstat", &(struct velmor_failure){NULL, ENOMEM, false});
        else if (velmor_tool_print(&text))
            status = 0;
        velmor_text_free(&text);
    } else {
        velmor_tool_fail("netstat", &nl.failure);
    }
    velmor_netlink_close(&nl);
    velmor_free_list(&links);
    // Runs whichever read failed; a family never reached still has its zeroed lists.
    free_lists(&inet);
    free_lists(&inet6);
    return status;
}
