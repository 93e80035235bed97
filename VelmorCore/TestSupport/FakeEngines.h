#pragma once

// Engines for session tests: every call is written to a shared call log, and every result is
// scripted (queues of outcomes, taken one per call; an empty queue means success). Hooks run at
// the end of a call, so a test can change the network while the engine works.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protection/Protection.h"
#include "Records/Plan.h"
#include "Session/ProtectionEngine.h"
#include "Session/TunnelEngine.h"
#include "Support/Failure.h"

namespace velmor::testing {

// Calls of the fakes and the scripted readers in the order they happened.
using CallLog = std::vector<std::string>;

// One scripted start.
struct Start {
    std::optional<Failure> failure;
    std::int64_t latency = 25;
    // A failed start whose child is still set.
    bool leavesRunning = false;
};

template <class Base>
class FakeTunnelOf : public Base {
public:
    explicit FakeTunnelOf(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::deque<Start> starts;
    std::deque<std::optional<Failure>> checks;
    // Each true makes one stop() leave the instance running.
    std::deque<bool> refusals;
    std::function<void()> afterStart, afterStop, afterCheck;

    // The plan the instance runs; none when it does not run.
    std::optional<Plan> runningPlan;
    bool alive = false;
    std::optional<std::int64_t> port;
    std::int64_t nextPort = 20000;

    // The instance ends on its own (the tunnel died).
    void die() {
        alive = false;
        port.reset();
        runningPlan.reset();
    }

    bool running() const override { return alive; }
    std::optional<std::int64_t> rulesPort() const override { return port; }

    void checkEndpoint(const Plan& plan, const Network&) override {
        log_->push_back("check " + plan.endpoint.host);
        auto failure = take(checks);
        if (afterCheck) afterCheck();
        if (failure) throw *failure;
    }

    std::int64_t start(const Plan& plan, const Network&) override {
        log_->push_back("start " + plan.endpoint.host + (plan.proxy ? " proxy" : " vpn"));
        Start script = starts.empty() ? Start{} : starts.front();
        if (!starts.empty()) starts.pop_front();
        if (!script.failure || script.leavesRunning) {
            alive = true;
            port = nextPort++;
            runningPlan = plan;
        }
        if (afterStart) afterStart();
        if (script.failure) throw *script.failure;
        return script.latency;
    }

    void stop() override {
        log_->push_back("stop");
        bool refuse = !refusals.empty() && refusals.front();
        if (!refusals.empty()) refusals.pop_front();
        if (!refuse) die();
        if (afterStop) afterStop();
    }

protected:
    static std::optional<Failure> take(std::deque<std::optional<Failure>>& queue) {
        if (queue.empty()) return std::nullopt;
        auto front = queue.front();
        queue.pop_front();
        return front;
    }

    std::shared_ptr<CallLog> log_;
};

using FakeTunnelEngine = FakeTunnelOf<TunnelEngine>;

class FakeProtectionEngine : public FakeTunnelOf<ProtectionEngine> {
public:
    using FakeTunnelOf::FakeTunnelOf;

    std::deque<std::optional<Failure>> configures, ensures, standbyEnds;
    std::function<void()> afterEnsure;

    std::optional<Protection> armed;
    bool standby = false;
    bool damaged = false;
    // Networks passed to the protection calls, in order.
    std::vector<Network> seen;

    std::optional<Protection> policy() const override { return armed; }
    bool standbyRunning() const override { return standby; }
    bool needsReview() const override { return damaged; }

    void configureProtection(const std::optional<Protection>& policy, const Network& network) override {
        log_->push_back(std::string("configure ") + (policy ? std::string(rawValue(policy->mode)) : "none"));
        seen.push_back(network);
        if (auto failure = take(configures)) throw *failure;
        armed = policy;
        if (!policy) damaged = false;
        standby = false;
    }

    void ensureProtection(const Network& network) override {
        log_->push_back("ensure");
        seen.push_back(network);
        auto failure = take(ensures);
        if (afterEnsure) afterEnsure();
        if (failure) throw *failure;
    }

    void endStandby() override {
        log_->push_back("endStandby");
        if (auto failure = take(standbyEnds)) throw *failure;
        standby = false;
    }
};

}  // namespace velmor::testing
