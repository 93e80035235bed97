// arp -n IP: the neighbour table's entry for one IPv4 address.

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <linux/netlink.h>

#include "LinuxPlatform/StandIns/BsdTools.h"
#include "LinuxPlatform/Netlink/RouteNetlink.h"
#include "LinuxPlatform/StandIns/ToolOutput.h"

// Exits with 64 for wrong arguments, 1 for a bad address, a failed read or no entry, and 0 only
// once the found lines are written.
int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "-n") != 0) {
        velmor_tool_complain("usage: arp -n hostname\n", (char *)NULL);
        return 64;
    }
    const char *host = argv[2];
    unsigned char address[4];
    // Takes dotted decimal only, so a host name ends here without any lookup.
    if (inet_pton(AF_INET, host, address) != 1) {
        velmor_tool_complain("arp: ", host, ": Unknown host\n", (char *)NULL);
        return 1;
    }
    int status = 1;
    struct velmor_netlink nl;
    // Zeroed up front because a failed step skips the later reads, yet both lists are freed below.
    struct velmor_list links = {0}, neighbours = {0};
    if (velmor_netlink_open(&nl, NETLINK_ROUTE) && velmor_read_links(&nl, &links) &&
        velmor_read_neighbours(&nl, AF_INET, &neighbours)) {
        struct velmor_text text = {0};
        size_t lines = velmor_bsd_arp_lines(&text, links.items, links.count, neighbours.items, neighbours.count, address);
        // Tested before the line count, so a text cut short by lack of memory is never printed.
        if (text.failed) {
            velmor_tool_fail("arp", &(struct velmor_failure){NULL, ENOMEM, false});
        } else if (lines == 0) {
            velmor_text_add(&text, host);
            velmor_text_add(&text, " (");
            velmor_text_add(&text, host);
            velmor_text_add(&text, ") -- no entry\n");
            (void)velmor_tool_print(&text);
        } else if (velmor_tool_print(&text)) {
            status = 0;
        }
        velmor_text_free(&text);
    } else {
        velmor_tool_fail("arp", &nl.failure);
    }
    velmor_netlink_close(&nl);
    velmor_free_list(&links);
    velmor_free_list(&neighbours);
    return status;
}
