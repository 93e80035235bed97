#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Network/Network.h"
#include "Records/Plan.h"

namespace velmor {

// The complete sing-box configuration for a plan on the observed network: the server test, the
// local proxy alone and the whole-machine tunnel all run it. `address` is the server address the
// caller resolved, `port` the loopback port of the local proxy, `rulesDirectory` the rules package
// whose lists the traffic rules name, `armed` whether a kill-switch policy is armed.
//
// Compact JSON, keys sorted. It holds the server's credentials: it goes to sing-box's standard
// input and nowhere else.
//
// Throws, in this order: Failure::path (a network conflict, no uplink, an address the network
// does not permit), Failure::localNetwork, Failure::invalid (the server record),
// Failure::rules (the traffic rules or the package), json::EncodeError.
std::string configuration(const Plan& plan, const Network& network, std::string_view address, std::uint16_t port,
                          const std::filesystem::path& rulesDirectory, bool armed = false);

}  // namespace velmor
