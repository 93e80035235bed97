#pragma once

#include <cstdint>
#include <optional>

#include "Network/Network.h"
#include "Records/Plan.h"

namespace velmor {

// The tunnel the session drives; the service's engine implements it. Failures are thrown as
// `Failure` cases.
class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;

    // True while the engine's tunnel instance is alive.
    virtual bool running() const = 0;
    // The loopback proxy port of the running instance, for rule downloads; none when none runs.
    virtual std::optional<std::int64_t> rulesPort() const { return std::nullopt; }
    // Proves the plan's server reachable on this network without disturbing the running tunnel.
    virtual void checkEndpoint(const Plan& plan, const Network& network) = 0;
    // Starts the tunnel for the plan on this network; returns the probe latency in milliseconds.
    virtual std::int64_t start(const Plan& plan, const Network& network) = 0;
    // Never throws; afterwards running() tells whether the instance really ended.
    virtual void stop() = 0;
};

}  // namespace velmor
