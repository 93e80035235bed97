// arp -n IP: the neighbour table's entry for one IPv4 address.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "LinuxPlatform/BsdTools.h"
#include "LinuxPlatform/Netlink.h"

using namespace velmor;

// The operand is turned into address bytes first, then links and IPv4 neighbours are read over one
// connection and handed to bsd::arpLines with those bytes. Status 64 means wrong usage, 1 a
// failure or no entry.
int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-n") {
        std::fputs("usage: arp -n hostname\n", stderr);
        return 64;
    }
    std::string host = argv[2];
    std::vector<std::uint8_t> address(4);
    // inet_pton takes only a full dotted quad, so 192.168.77 or a host name ends here.
    if (::inet_pton(AF_INET, host.c_str(), address.data()) != 1) {
        std::fprintf(stderr, "arp: %s: Unknown host\n", host.c_str());
        return 1;
    }
    try {
        netlink::Connection kernel;
        auto links = kernel.links();
        auto lines = bsd::arpLines(links, kernel.neighbours(AF_INET), address);
        // This answer goes to standard output although the status is 1.
        if (lines.empty()) {
            std::printf("%s (%s) -- no entry\n", host.c_str(), host.c_str());
            return 1;
        }
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        // The flush counts as well: buffered output may fail only then.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arp: %s\n", e.what());
        return 1;
    }
    return 0;
}
