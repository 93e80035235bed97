#include "LinuxPlatform/Network/NetworkCalls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "LinuxPlatform/Netlink/Netlink.h"

namespace velmor {

namespace {

std::string numericHost(const sockaddr* address, socklen_t length) {
    char host[1025];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

}  // namespace

std::vector<InterfaceIPv4> interfaceIPv4Addresses() {
    // The kernel's address table alone: the C library's list asks for every interface's
    // statistics as well, which costs more than everything else a network reading does here.
    std::vector<InterfaceIPv4> result;
    try {
        netlink::Connection kernel;
        std::optional<std::vector<netlink::Link>> links;
        for (auto& entry : kernel.addresses(AF_INET)) {
            std::string name = std::move(entry.label);
            if (name.empty()) {
                // Named as its interface, as the C library names it.
                if (!links) links = kernel.links();
                for (const auto& link : *links)
                    if (link.index == entry.interface) name = link.name;
                if (name.empty()) continue;
            }
            char text[INET_ADDRSTRLEN];
            if (!inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) continue;
            result.push_back({std::move(name), text, std::min<int>(entry.prefixLength, 32)});
        }
    } catch (const std::system_error&) {
        return {};
    }
    return result;
}

std::vector<std::string> resolveHost(const std::string& host) {
    std::vector<std::string> result;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return result;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
    for (auto* entry = list; entry; entry = entry->ai_next) {
        if (!entry->ai_addr) continue;
        auto address = numericHost(entry->ai_addr, entry->ai_addrlen);
        if (!address.empty()) result.push_back(std::move(address));
    }
    return result;
}

}  // namespace velmor
