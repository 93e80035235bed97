#pragma once

#include <filesystem>
#include <string>

#include "Network/Network.h"
#include "Protection/Protection.h"

namespace velmor {

// The standby sing-box of smart protection, run while the tunnel is down: only what the traffic
// rules send direct leaves through the uplink, everything else is refused. No local proxy and no
// server: nothing is tunnelled while it runs. `directory` is the rules package in use.
//
// Compact JSON, keys sorted. Throws, in this order: Failure::protection (a mode other than smart,
// a network conflict, no uplink), Failure::localNetwork, Failure::rules, json::EncodeError.
std::string standby(const Protection& policy, const Network& network, const std::filesystem::path& directory);

}  // namespace velmor
