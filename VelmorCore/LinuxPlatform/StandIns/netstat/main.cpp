// netstat -rn: the kernel's routes in the BSD layout.

#include <cstdio>
#include <exception>
#include <string>

#include <sys/socket.h>

#include "LinuxPlatform/BsdTools.h"
#include "LinuxPlatform/Netlink.h"

using namespace velmor;

namespace {

bsd::Tables tables(netlink::Connection& kernel, int family) {
    bsd::Tables result;
    result.routes = kernel.routes(family);
    try {
        result.rules = kernel.rules(family);
    } catch (const std::exception&) {
        // Without the rules only the main table is known to carry ordinary traffic.
    }
    result.neighbours = kernel.neighbours(family);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "-rn") {
        std::fputs("usage: netstat -rn\n", stderr);
        return 64;
    }
    try {
        netlink::Connection kernel;
        auto links = kernel.links();
        auto inet = tables(kernel, AF_INET);
        auto text = bsd::routeListing(links, inet, tables(kernel, AF_INET6));
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netstat: %s\n", e.what());
        return 1;
    }
    return 0;
}
