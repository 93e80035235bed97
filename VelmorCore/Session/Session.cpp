/*
 * Runs one tunnel engine on behalf of a client and keeps a snapshot of what it is doing. Each
 * request goes through perform, which picks the action's run method, lets upkeep re-enforce the
 * kill switch, and raises the revision if the state or policy changed. Actions that start or
 * re-evaluate a plan meet in handover, which reads the network, probes for a gateway, and pauses,
 * starts or rolls back. The wanted plan, the last observed network and the snapshot are shared by
 * these steps, so an engine stop must succeed before they are rewritten. The code takes no lock,
 * so calls must not overlap.
 */
#include "Session/Session.h"

#include <utility>
#include <variant>

#include "Network/LocalNetwork.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

// Snapshot times count from 2001-01-01 00:00:00 UTC, 978,307,200 seconds after the Unix epoch.
double referenceSeconds(std::chrono::system_clock::time_point time) {
    // A time 978,307,260 seconds after the Unix epoch gives 60.0; fractions of a second are kept
    // and earlier times come out negative.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - 978'307'200.0;
}

ProtectionMode modeOf(const std::optional<Protection>& policy) {
    return policy ? policy->mode : ProtectionMode::off;
}

Mode connectedMode(const Plan& plan) { return plan.proxy ? Mode::proxy : Mode::vpn; }

// A missing plan and a plan without a key both give an empty result, so two of them compare equal;
// callers also test hasGateway, which handover clears for a plan without a key.
std::optional<std::vector<std::uint8_t>> gatewayKeyOf(const std::optional<Plan>& plan) {
    return plan ? plan->gatewayKey : std::nullopt;
}

}  // namespace

Session::Session(std::shared_ptr<TunnelEngine> engine, Reader read, Probe probe, Clock clock,
                 std::shared_ptr<RuleHandling> rules)
    : engine_(std::move(engine)),
      read_(std::move(read)),
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      rules_(std::move(rules)) {}

// Null for a plain tunnel engine. The pointer is borrowed from engine_, so it must not be deleted
// or outlive the session's engine.
ProtectionEngine* Session::protector() const { return dynamic_cast<ProtectionEngine*>(engine_.get()); }

std::optional<Protection> Session::policy() const {
    auto* guard = protector();
    return guard ? guard->policy() : std::nullopt;
}

// This is the flag passed to network readings while a plan runs. A proxy plan gives false even
// with its engine running.
bool Session::tunnelExpected() const { return engine_->running() && desired_ && !desired_->proxy; }

// The engine is asked again after stopping, because a stop that returns without effect must count
// as a failure. Callers change their state after this call, so a throw leaves the old state
// describing the engine that still runs.
void Session::stopEngine() {
    engine_->stop();
    if (engine_->running()) throw Failure::engine;
}

// Forgets the plan, the network and the snapshot, but carries the revision over: at revision 5 it
// stays 5, and perform then makes it 6. Protection fields are wiped too and must be filled in
// again from the engine.
void Session::stop() {
    stopEngine();
    desired_.reset();
    observed_.reset();
    const auto revision = state_.revision;
    state_ = Snapshot{};
    state_.revision = revision;
}

// Turns a failed stop into false, so that upkeep can choose which failure to report.
bool Session::stopped() {
    try {
        stop();
        return true;
    } catch (...) {
        return false;
    }
}

void Session::stopAndPublish() {
    stop();
    publish(read_(false), Mode::stopped, std::nullopt, std::nullopt);
}

// Derives server, networks and port from desired_ and the engine, so both must be final before the
// call. It leaves hasGateway, the protection fields and the revision to the callers. The stored
// network is what the next handover compares its reading with.
void Session::publish(const Network& network, Mode mode, std::optional<std::string> reason,
                      std::optional<std::int64_t> latency) {
    observed_ = network;
    state_.uplink = network.routes.uplink;
    state_.work = network.work;
    state_.mode = mode;
    state_.latency = latency;
    state_.reason = std::move(reason);
    const bool running = engine_->running();
    state_.since = running ? std::optional<double>(referenceSeconds(clock_())) : std::nullopt;
    state_.serverID = running && desired_ ? std::optional<std::string>(desired_->endpoint.id()) : std::nullopt;
    state_.tunnelNetworks =
        running ? std::optional(network.tunnelNetworks(desired_ ? desired_->localNetworks : std::nullopt))
                : std::nullopt;
    // StageRules later compares this port with the engine's own, to recognise the tunnel the
    // client saw.
    state_.rulesPort = (mode == Mode::vpn || mode == Mode::proxy) && running ? engine_->rulesPort() : std::nullopt;
}

// A failure that run returns is answered at once, without upkeep or a new revision. One that it
// throws may have left changes behind, so it passes through all the later steps.
Response Session::perform(const Request& request) {
    const Snapshot before = state_;
    const auto oldPolicy = policy();

    std::optional<Failure> failure;
    try {
        auto early = std::visit([&](const auto& action) { return run(action, request); }, request.action.value);
        if (early) return Response{state_, early};
    } catch (Failure f) {
        failure = f;
    } catch (...) {
        failure = Failure::engine;
    }
    // While an engine still runs, for example after a rollback to the old plan, the failure goes
    // into the response alone and the state shows no reason.
    if (failure && !engine_->running()) state_.reason = message(*failure);

    try {
        upkeep(failure);
    } catch (...) {
        // A reading that throws while the upkeep recovers: the kill switch stays unconfirmed.
        state_.protectionFailed = true;
        failure = Failure::protection;
    }

    // One request raises the revision by at most one, however many steps changed the state. The
    // policy is compared separately because the snapshot holds just its mode: a strict policy for
    // another plan would otherwise go unnoticed.
    if (state_ != before || policy() != oldPolicy) state_.revision = before.revision + 1;
    return Response{state_, failure};
}

// The failure is passed in and out: successful enforcement keeps what the action reported, while
// failed enforcement replaces it.
void Session::upkeep(std::optional<Failure>& failure) {
    auto* guard = protector();
    if (!guard) return;
    state_.protection = modeOf(guard->policy());
    // A damaged state has to be enforced even when no policy can be read, so an empty policy alone
    // is not enough to return here.
    if (!guard->policy() && !guard->needsReview()) {
        state_.protectionFailed = false;
        return;
    }
    std::optional<Failure> found;
    try {
        guard->ensureProtection(read_(tunnelExpected() || guard->standbyRunning()));
        state_.protectionFailed = false;
        return;
    } catch (Failure f) {
        found = f;
    } catch (...) {
        found = Failure::protection;
    }
    if (*found == Failure::verify) {
        // An engine that will not stop is what the user must hear about, before the dead tunnel.
        if (!stopped()) {
            failure = Failure::engine;
            return;
        }
        // The order matters: stop wiped the protection mode, and publish clears the reason, so
        // both are set afterwards.
        publish(read_(false), Mode::stopped, std::nullopt, std::nullopt);
        state_.protection = modeOf(guard->policy());
        state_.reason = message(Failure::verify);
        failure = Failure::verify;
        return;
    }
    // A server still in the snapshot means that the last publish saw a running engine that has
    // since died. The stale connection is cleared before the protection failure is recorded, since
    // stop would wipe that flag.
    if (!engine_->running() && state_.serverID) {
        if (!stopped()) {
            failure = Failure::engine;
            return;
        }
        publish(read_(false), Mode::stopped, std::nullopt, std::nullopt);
        state_.protection = modeOf(guard->policy());
    }
    state_.protectionFailed = true;
    failure = *found;
}

// --- Actions --------------------------------------------------------------------------------

std::optional<Failure> Session::run(const Action::InstallRules& action, const Request&) {
    // The revision is deliberately not consulted. Any exception becomes a returned rules failure,
    // so a failed install skips the upkeep.
    try {
        rules_->install(action.archive);
    } catch (...) {
        return Failure::rules;
    }
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::StageRules& action, const Request& request) {
    // Only while the tunnel instance whose port the release was downloaded through still runs.
    if (request.revision != state_.revision || !state_.rulesPort || !engine_->running() ||
        engine_->rulesPort() != state_.rulesPort || (state_.mode != Mode::vpn && state_.mode != Mode::proxy))
        return Failure::conflict;
    try {
        rules_->stage(action.envelope, action.archive);
    } catch (...) {
        return Failure::rules;
    }
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::Apply& action, const Request& request) {
    if (request.revision != state_.revision) return Failure::conflict;
    const Plan& plan = action.plan;
    // Everything that can reject the plan runs before the policy or tunnel is touched, so a bad
    // endpoint, prefix or rule leaves the running connection as it was.
    plan.endpoint.validate();
    LocalNetwork::validatePrefixes(plan.localNetworks.value_or(std::vector<std::string>{}));
    if (plan.trafficRules) rules_->check(*plan.trafficRules);

    auto* guard = protector();
    const auto armed = policy();
    // The armed policy is tied to a plan, so it is rebuilt with the same mode for the new one
    // before the tunnel changes over.
    if (armed) {
        Protection wanted(armed->mode, plan);
        if (wanted != *armed) guard->configureProtection(wanted, read_(engine_->running() || guard->standbyRunning()));
    }
    // Applying the running plan again is not forced, so on an unchanged network the handover can
    // return without restarting the tunnel.
    const bool force = desired_ != plan || !engine_->running();
    try {
        handover(plan, force);
    } catch (...) {
        // Put back the policy of the plan that runs (or ran); a failure of that replaces the
        // handover's.
        if (armed && policy() != armed) guard->configureProtection(*armed, read_(engine_->running()));
        throw;
    }
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::Protect& action, const Request& request) {
    auto* guard = protector();
    if (!guard || request.revision != state_.revision) return Failure::conflict;
    const auto& wanted = action.policy;
    // Arming is refused in proxy and gateway modes, but disarming passes because wanted is then
    // empty.
    if (wanted && (state_.mode == Mode::proxy || state_.mode == Mode::gateway)) throw Failure::protection;
    // The application must send exactly the policy that follows from the wanted plan.
    if (wanted && desired_ && Protection(wanted->mode, *desired_) != *wanted) throw Failure::conflict;
    // Disarming reaches the engine even when no policy is reported, since a damaged state lasts
    // until the user disarms.
    if (!wanted || guard->policy() != wanted) {
        guard->configureProtection(wanted, read_(engine_->running() || guard->standbyRunning()));
        if (desired_ && engine_->running()) {
            // Copied because handover may reset desired_ while it still uses the plan it was
            // given.
            const Plan plan = *desired_;
            handover(plan, true);
        }
    }
    // A paused session keeps its reason, which explains the pause.
    if (state_.mode != Mode::paused) state_.reason.reset();
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::Read&, const Request&) {
    refresh(false);
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::Check&, const Request&) {
    refresh(true);
    return std::nullopt;
}

void Session::refresh(bool check) {
    if (!desired_) {
        // A check clears an old reason; a plain read keeps showing it.
        publish(read_(false), Mode::stopped, check ? std::nullopt : state_.reason, std::nullopt);
        return;
    }
    // After the throw, perform stores the failure's message as the reason. The plan is gone by
    // then, so later plain reads take the branch above and go on showing it.
    if (state_.serverID && !engine_->running()) {
        // The tunnel died: reported once, after which nothing is wanted any more.
        stopAndPublish();
        throw Failure::engine;
    }
    const Plan plan = *desired_;
    // With the engine down the handover goes on to a start either way; force makes a check probe
    // for the gateway at once instead of waiting out the interval.
    handover(plan, check && !engine_->running());
}

std::optional<Failure> Session::run(const Action::Stop&, const Request&) {
    stopAndPublish();
    return std::nullopt;
}

std::optional<Failure> Session::run(const Action::StopAndDisarm&, const Request& request) {
    auto* guard = protector();
    if (request.revision != state_.revision || !guard || !guard->policy() ||
        (state_.mode != Mode::paused && state_.mode != Mode::vpn))
        return Failure::conflict;
    // The throw comes before disarming, so a tunnel that died by itself leaves the kill switch
    // armed.
    if (state_.mode == Mode::vpn && !engine_->running()) {
        stopAndPublish();
        throw Failure::engine;
    }
    // The tunnel stops first: if that throws, the policy is still armed.
    stopAndPublish();
    guard->configureProtection(std::nullopt, read_(false));
    return std::nullopt;
}

// --- Handover -------------------------------------------------------------------------------

void Session::handover(const Plan& plan, bool force) {
    // Brings the session to the given plan on the current network, ending connected, in gateway
    // mode, paused or stopped. Pausing keeps the plan in desired_, so a later refresh tries it
    // again, whereas a start that fails with nothing to return to forgets it.
    auto* guard = protector();
    if (guard) guard->endStandby();

    // Taken with the expectation of the plan that was wanted before this call.
    const bool expected = tunnelExpected();
    const Network network = read_(expected);
    // The first call has no observed network and so counts as changed. A change ends any known
    // gateway presence.
    const bool same = observed_ && *observed_ == network;
    if (!same) state_.hasGateway = false;

    if (auto conflict = network.conflict()) {
        stopEngine();
        desired_ = plan;
        publish(network, Mode::paused, conflict, std::nullopt);
        return;
    }
    // A missing uplink is already a conflict above; this only guards the uplink used below.
    if (!network.routes.uplink) throw Failure::path;
    const Uplink& uplink = *network.routes.uplink;

    if (!plan.gatewayKey) {
        state_.hasGateway = false;
    } else {
        const auto& key = *plan.gatewayKey;
        const auto now = clock_();
        // A probe exactly one interval old still throttles, and then the known presence stands.
        // The time is stored before probing, so a probe that throws counts too.
        const bool throttled = !force && same && lastProbe_ && now - *lastProbe_ <= probeInterval;
        if (!throttled) {
            lastProbe_ = now;
            const bool presence = probe_(uplink, key);
            // The probe takes time, so its answer is used only if the network is still the one it
            // was sent on.
            const Network second = read_(expected);
            if (second != network) {
                stopEngine();
                desired_ = plan;
                state_.hasGateway = false;
                lastProbe_.reset();  // probe at once next time
                publish(second, Mode::paused, networkMovedDuringProbe, std::nullopt);
                return;
            }
            // A positive probe sets the presence, and a failed one on a changed network clears it.
            // A failed one on the same network keeps it if the wanted plan has the same key.
            if (presence || !same)
                state_.hasGateway = presence;
            else  // one failed probe on an unchanged network does not end a known presence
                state_.hasGateway = state_.hasGateway && gatewayKeyOf(desired_) == key;
        }
    }

    // An armed policy rules out gateway mode, so with the kill switch on the tunnel is started
    // even behind the gateway.
    if (state_.hasGateway && plan.auto_ && !policy()) {
        stopEngine();
        desired_ = plan;
        publish(network, Mode::gateway, std::nullopt, std::nullopt);
        return;
    }

    if (!force && same && desired_ == plan && engine_->running()) return;

    bool rollback = false;
    bool wasGateway = false;
    // Going back to the old plan or to gateway mode makes sense just on an unchanged network. Both
    // facts are noted now, before later steps overwrite the mode and the plan.
    if (same) {
        if (engine_->running() && desired_ != plan) {
            if (desired_ && desired_->endpoint != plan.endpoint) {
                // Another server: prove it while the old tunnel still carries the traffic.
                engine_->checkEndpoint(plan, network);
                // A failure here or in the endpoint check leaves before the old tunnel is stopped.
                // A plan that differs in its rules but not its endpoint skips the check and can
                // still be rolled back.
                if (!engine_->running() || read_(!desired_->proxy) != network) throw Failure::conflict;
            }
            rollback = true;
        }
        wasGateway = state_.mode == Mode::gateway && state_.hasGateway && gatewayKeyOf(desired_) == plan.gatewayKey;
    }

    stopEngine();

    const Network fresh = read_(false);
    const auto freshConflict = fresh.conflict();
    // Just the uplink is compared, because the first reading may have been taken with a tunnel up
    // and this one is taken without.
    if (freshConflict || !fresh.routes.uplink || *fresh.routes.uplink != uplink) {
        desired_ = plan;
        publish(fresh, Mode::paused, freshConflict ? *freshConflict : std::string(uplinkChanged), std::nullopt);
        return;
    }

    std::exception_ptr error;
    std::int64_t latency = 0;
    try {
        latency = engine_->start(plan, fresh);
    } catch (...) {
        // The error is held back until the session has settled, then rethrown from whichever
        // ending applies.
        error = std::current_exception();
    }
    if (!error) {
        // An engine that started while the network moved underneath is treated as a failed start
        // and goes through the same recovery.
        const Network after = read_(!plan.proxy);
        if (after.conflict() || after.routes.uplink != network.routes.uplink || after.source != fresh.source ||
            after.work != fresh.work) {
            error = std::make_exception_ptr(Failure::conflict);
        } else {
            // Set before publishing, which takes the server and networks from it. Until here
            // desired_ still holds the old plan that a rollback needs.
            desired_ = plan;
            publish(after, connectedMode(plan), std::nullopt, latency);
            return;
        }
    }

    // The start failed: end in gateway mode, on the old plan, or stopped; never half-changed.
    stopEngine();
    if (wasGateway && fresh == network && read_(false) == network) {
        publish(network, Mode::gateway, std::nullopt, std::nullopt);
        std::rethrow_exception(error);
    }
    if (rollback && desired_ && read_(false) == fresh) {
        const Plan old = *desired_;
        bool restored = false;
        try {
            latency = engine_->start(old, fresh);
            restored = true;
        } catch (...) {
            // The old plan's own failure is never reported; the new plan's is.
        }
        // The state shows the old plan with its new latency, while the caller still receives the
        // new plan's failure.
        if (restored) {
            publish(fresh, connectedMode(old), std::nullopt, latency);
            std::rethrow_exception(error);
        }
    }
    // The restored plan may have failed halfway through its start, so the engine is stopped once
    // more before the plan is forgotten.
    stopEngine();
    desired_.reset();
    state_.hasGateway = false;
    publish(fresh, Mode::stopped, std::nullopt, std::nullopt);
    std::rethrow_exception(error);
}

}  // namespace velmor
