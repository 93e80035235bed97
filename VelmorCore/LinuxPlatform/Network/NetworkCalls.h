#pragma once

// The C library's view of this host's network: interface addresses and name resolution.

#include <string>
#include <vector>

namespace velmor {

struct InterfaceIPv4 {
    std::string interface;  // as listed, a label ("en0:1") included
    std::string address;    // numeric text
    int prefixLength = 32;
};

// Every IPv4 address of every interface, in the order the system lists them; none when the
// list cannot be had.
std::vector<InterfaceIPv4> interfaceIPv4Addresses();

// The numeric addresses the resolver gives for the host, in its order, repeats included; none
// when it fails.
std::vector<std::string> resolveHost(const std::string& host);

}  // namespace velmor
