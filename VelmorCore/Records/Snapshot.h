#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Network/Network.h"
#include "Protection/ProtectionMode.h"
#include "Records/Mode.h"
#include "Support/Json.h"

namespace velmor {

// The state the service publishes. Snapshot{} is the state of a fresh service.
struct Snapshot {
    std::uint64_t revision = 0;  // one more per request that changed the state or the policy
    Mode mode = Mode::stopped;
    ProtectionMode protection = ProtectionMode::off;
    bool protectionFailed = false;
    std::optional<std::string> serverID;  // the running plan's endpoint id
    std::optional<double> since;          // seconds since 2001-01-01 00:00:00 UTC
    std::optional<Uplink> uplink;
    Work work = Work::none;
    bool hasGateway = false;
    std::optional<std::string> reason;
    std::optional<std::int64_t> latency;  // milliseconds
    std::optional<std::int64_t> rulesPort;
    std::optional<std::vector<std::string>> tunnelNetworks;

    json::Ordered toJson() const;
    // Throws json::DecodeError.
    static Snapshot fromJson(const json::Value& value);

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace velmor
