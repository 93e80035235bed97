#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Records/Endpoint.h"
#include "Rules/TrafficRule.h"
#include "Support/Json.h"

namespace velmor {

// What the application asks the service to run. Stored as given: the session, the configuration
// builder and the protection policy validate what they use. An absent list is a different plan
// from an empty one, although every consumer reads both as "none".
struct Plan {
    Endpoint endpoint;
    bool proxy;  // only the loopback proxy, no tun device
    bool auto_;  // "auto" (a keyword here): stand aside while the home gateway is present
    std::optional<std::vector<std::uint8_t>> gatewayKey;
    std::optional<std::vector<TrafficRule>> trafficRules;
    std::optional<std::vector<std::string>> localNetworks;

    json::Ordered toJson() const;
    // Throws json::DecodeError.
    static Plan fromJson(const json::Value& value);

    friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace velmor
