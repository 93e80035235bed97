/*
 * Asks the C library for this host's IPv4 interface addresses and for the addresses of a host
 * name. Both functions walk a linked list the library allocated, turn each entry into numeric text
 * with the same helper, and return an empty vector when the library call fails.
 */
#include "LinuxPlatform/NetworkCalls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace velmor {

namespace {

// NI_NUMERICHOST keeps this from doing a reverse lookup. Empty text stands for failure, and both
// callers skip it.
std::string numericHost(const sockaddr* address, socklen_t length) {
    char host[1025];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

}  // namespace

std::vector<InterfaceIPv4> interfaceIPv4Addresses() {
    std::vector<InterfaceIPv4> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    // Owns the list from here on, so it is released even if push_back throws.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test must come
        // before the family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        auto text = numericHost(entry->ifa_addr, sizeof(sockaddr_in));
        if (text.empty()) continue;
        int prefix = 32;
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET) {
            auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            prefix = __builtin_popcount(mask);
        }
        result.push_back({entry->ifa_name, text, prefix});
    }
    return result;
}

std::vector<std::string> resolveHost(const std::string& host) {
    std::vector<std::string> result;
    addrinfo* list = nullptr;
    // With no hints the resolver may list one address once per socket type, which is where repeats
    // come from.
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
