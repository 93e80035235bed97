#pragma once

// The service-side executor of the control protocol: performs every request against the engine,
// keeps the wanted plan and the last seen network, and publishes the state the application sees.
// Not safe for concurrent use and starts no threads: every call must come from one serial
// context (the service's work queue), where network reads, probes and engine calls block it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Gateway/Gateway.h"
#include "Network/Network.h"
#include "Network/SystemNetwork.h"
#include "Protection/Protection.h"
#include "Records/Mode.h"
#include "Records/Plan.h"
#include "Records/Request.h"
#include "Records/Response.h"
#include "Records/Snapshot.h"
#include "Session/PackageRules.h"
#include "Session/ProtectionEngine.h"
#include "Session/RuleHandling.h"
#include "Session/TunnelEngine.h"

namespace velmor {

class Session {
public:
    // Reads the network now; the argument says whether the own whole-system tunnel should be up.
    using Reader = std::function<Network(bool running)>;
    // Whether the home gateway proves its presence on the uplink with the key.
    using Probe = std::function<bool(const Uplink& uplink, std::span<const std::uint8_t> key)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A gateway probe on an unchanged network is skipped unless strictly more than this passed.
    static constexpr std::chrono::duration<double> probeInterval{30.0};
    static constexpr const char* networkMovedDuringProbe = "Сеть изменилась во время проверки шлюза.";
    static constexpr const char* uplinkChanged = "Сеть изменилась. Повторяем проверку.";

    explicit Session(std::shared_ptr<TunnelEngine> engine, Reader read = SystemNetwork::read,
                     Probe probe = Gateway::probe, Clock clock = std::chrono::system_clock::now,
                     std::shared_ptr<RuleHandling> rules = std::make_shared<PackageRules>());

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Carries out one request and answers with the published state and the failure, if any.
    // Never throws.
    Response perform(const Request& request);

    // Stops the engine and clears the session, keeping the revision. Throws Failure::engine, and
    // changes nothing, when the engine will not stop.
    void stop();

    const Snapshot& state() const { return state_; }
    const std::optional<Plan>& desired() const { return desired_; }

private:
    // Returns the failure of an early answer, which leaves the state as it is.
    std::optional<Failure> run(const Action::Read&, const Request&);
    std::optional<Failure> run(const Action::InstallRules&, const Request&);
    std::optional<Failure> run(const Action::StageRules&, const Request&);
    std::optional<Failure> run(const Action::Apply&, const Request&);
    std::optional<Failure> run(const Action::Protect&, const Request&);
    std::optional<Failure> run(const Action::Stop&, const Request&);
    std::optional<Failure> run(const Action::Check&, const Request&);
    std::optional<Failure> run(const Action::StopAndDisarm&, const Request&);

    void refresh(bool check);
    void upkeep(std::optional<Failure>& failure);
    void handover(const Plan& plan, bool force);
    void publish(const Network& network, Mode mode, std::optional<std::string> reason,
                 std::optional<std::int64_t> latency);

    // The engine as a kill-switch owner, asked afresh at every use; null for a plain tunnel.
    ProtectionEngine* protector() const;
    std::optional<Protection> policy() const;
    bool tunnelExpected() const;
    // Stops the engine; throws Failure::engine when it keeps running.
    void stopEngine();
    // stop(), reporting whether the engine really ended instead of throwing.
    bool stopped();
    void stopAndPublish();

    const std::shared_ptr<TunnelEngine> engine_;
    const Reader read_;
    const Probe probe_;
    const Clock clock_;
    const std::shared_ptr<RuleHandling> rules_;
    std::optional<Plan> desired_;
    std::optional<Network> observed_;
    Snapshot state_;
    std::optional<std::chrono::system_clock::time_point> lastProbe_;  // none: the distant past
};

}  // namespace velmor
