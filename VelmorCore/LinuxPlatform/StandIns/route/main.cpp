// route -n get -inet|-inet6 -ifscope DEV ADDR: the route to ADDR through DEV, if there is one.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "LinuxPlatform/BsdTools.h"
#include "LinuxPlatform/Netlink.h"

using namespace velmor;

// The checks run from cheap to costly: argument shape (status 64), address syntax, then interface
// and route from the kernel (status 1).
int main(int argc, char** argv) {
    // The program name is dropped, so args[0] is "-n", args[4] the device and args[5] the address.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 6 || args[0] != "-n" || args[1] != "get" || (args[2] != "-inet" && args[2] != "-inet6") ||
        args[3] != "-ifscope") {
        std::fputs("usage: route -n get -inet|-inet6 -ifscope interface address\n", stderr);
        return 64;
    }
    int family = args[2] == "-inet6" ? AF_INET6 : AF_INET;
    const std::string& device = args[4];
    // Sized by family because inet_pton writes 16 bytes for IPv6 and 4 for IPv4.
    std::vector<std::uint8_t> address(family == AF_INET6 ? 16 : 4);
    if (::inet_pton(family, args[5].c_str(), address.data()) != 1) {
        std::fprintf(stderr, "route: bad address: %s\n", args[5].c_str());
        return 1;
    }
    try {
        const netlink::Link* link = nullptr;
        netlink::Connection kernel;
        auto links = kernel.links();
        // `link` points into `links`, which therefore must not change before the report is made.
        for (const auto& candidate : links)
            if (candidate.name == device) link = &candidate;
        if (!link) {
            std::fprintf(stderr, "route: bad interface name: %s\n", device.c_str());
            return 1;
        }
        auto route = kernel.lookup(family, address, link->index);
        bool through = false;
        // One next hop on the requested link is enough. An empty answer leaves `through` false,
        // which is what makes *route valid further down.
        if (route)
            for (const auto& hop : route->nexthops) through = through || hop.interface == link->index;
        if (!through) {
            std::fputs("route: writing to routing socket: not in table\n", stderr);
            return 1;
        }
        auto text = bsd::routeReport(family, address, *route, *link);
        // A short write or failed flush gives status 1, so a truncated report does not pass for an
        // answer.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "route: %s\n", e.what());
        return 1;
    }
    return 0;
}
