#pragma once

#include <string>
#include <vector>

#include "Network/Network.h"
#include "Records/Endpoint.h"
#include "Records/Plan.h"
#include "Support/Json.h"

namespace velmor::testing {

// A VLESS server over REALITY with a made-up credential.
Endpoint sampleServer();
// The server's resolved address, permitted on every sample network.
inline constexpr const char* serverAddress = "203.0.113.7";
inline constexpr std::uint16_t proxyPort = 8082;

// A home network: no corporate network, the router answers DNS.
Network homeNetwork();
// An office network: its own DNS, search domains, the router in 10.0.0.0/8.
Network officeNetwork();
// A corporate VPN with split DNS beside the home uplink: work routes on utun4, work domains (one
// of them malformed, as a network may publish it).
Network splitNetwork();

Plan samplePlan(bool proxy, std::vector<TrafficRule> rules = {}, std::vector<std::string> networks = {});

// What ties a sing-box document together, as a list of problems (empty when sound): the top-level
// sections; every inbound, outbound and rule set a route rule names, every DNS server a DNS rule,
// the final choices, a detour or a domain resolver names, exists; tags are unique; rule-set files
// exist.
std::vector<std::string> documentProblems(const json::Value& document);

}  // namespace velmor::testing
