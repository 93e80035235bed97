#pragma once

// What a network means for name resolution through our sing-box documents.

#include <string>
#include <string_view>
#include <vector>

#include "Network/Network.h"
#include "Support/Json.h"

namespace velmor {

// The names that must never be resolved or carried through the tunnel: the fixed local names,
// then the network's work domains in text order. Domains that are not well-formed names are left
// out: an empty or malformed suffix would reach reject and route lists otherwise.
std::vector<std::string> internalNames(const Network& network);

// The DNS section while the kill switch is armed, from the traffic policy's route rules: direct
// rules resolve through the uplink ("outside"), tunnel rules through the tunnel ("public") while
// it is online, everything else is refused. Never throws.
json::Value protectedDNS(const Network& network, const std::vector<json::Value>& routeRules, bool online,
                         std::string_view device);

}  // namespace velmor
