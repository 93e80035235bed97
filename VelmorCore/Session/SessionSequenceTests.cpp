/*
 * Drives a Session through 400 random steps per seed and checks what it reached. Each step shifts
 * the scripted network, clock, probe answer and engine results, then sends one request whose
 * revision may be current, zero, ahead or behind. Network changes meant to land in the middle of a
 * request wait in pending slots until a callback of the fake engine or gateway delivers them.
 * Modes and failures are collected on the way, and the run must end with five modes and four named
 * failures seen. One generator feeds every draw, so adding, removing or reordering a draw changes
 * all later steps of each seed.
 */
#include "Session/Session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "TestSupport/SessionHarness.h"

namespace velmor {
namespace {

using namespace testing;

// Random requests, network changes and engine results, with the harness's invariant checked
// after every request. The seeds are fixed so that a failure can be replayed.
template <class H>
class Sequence {
public:
    // The callbacks capture this, so a Sequence must stay where it was built; copying or moving it
    // would leave them pointing at the old object.
    explicit Sequence(std::uint32_t seed) : random_(seed) {
        h_.engine->afterStop = [this] { land(afterStop_); };
        h_.engine->afterStart = [this] { land(afterStart_); };
        h_.engine->afterCheck = [this] { land(afterCheck_); };
        h_.gateway.during = [this] { land(duringProbe_); };
    }

    // The request is drawn last because its revision and policy depend on the session's current
    // state. The world and the engine script are set before it, so they apply to this very
    // request.
    void step() {
        changeWorld();
        scriptEngine();
        const Request r = nextRequest();
        Response response;
        EXPECT_NO_THROW(response = h_.perform(r));
        modes.insert(response.state.mode);
        if (response.error) failures.insert(*response.error);
    }

    // What the sequence reached, so that a sequence that stays in one corner is noticed.
    std::set<Mode> modes;
    std::set<Failure> failures;

private:
    // The standard fixes the output of mt19937 but not of the distributions, so a seed can give
    // another sequence under another standard library.
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // Both bounds are inclusive, hence n - 1: pick(6) yields 0 to 5. n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // The result refers into the vector, so a caller passing a temporary list must copy the item
    // before that list goes away, as someFailure does by returning a value.
    template <class T>
    const T& pickOf(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
    }

    // Delivers a change once. A slot whose callback does not fire in this request keeps its
    // network for a later step, unless a new draw replaces it.
    void land(std::optional<Network>& pending) {
        if (!pending) return;
        h_.net.now = *pending;
        pending.reset();
    }

    Network someNetwork() {
        // Home is listed four times among twelve entries, so a third of the draws return there and
        // the session gets stretches in which it can connect.
        static const std::vector<Network> networks = {
            homeNetwork(),
            homeNetwork(),
            homeNetwork(),
            homeNetwork(),
            withRouter(homeNetwork(), "192.168.1.254"),
            withIdentity(homeNetwork(), "aa:bb:cc:00:00:02"),
            withDevice(homeNetwork(), "en1"),
            withSource(homeNetwork(), "192.168.1.21"),
            withWork(homeNetwork(), Work::office),
            withWork(homeNetwork(), Work::unknown),
            fullTunnel(),
            withoutUplink(),
        };
        return pickOf(networks);
    }

    void changeWorld() {
        if (chance(0.15)) h_.net.now = someNetwork();
        // Changes that land while the session works: during the probe, after a stop or a start.
        if (chance(0.04)) duringProbe_ = someNetwork();
        if (chance(0.04)) afterStop_ = someNetwork();
        if (chance(0.04)) afterStart_ = someNetwork();
        if (chance(0.03)) afterCheck_ = someNetwork();
        // Steps of 0 to 40 seconds lie on both sides of the 30 second probeInterval, so on an
        // unchanged network some probes are due and others are skipped.
        h_.clock.advance(std::uniform_real_distribution<double>(0, 40)(random_));
        h_.gateway.fallback = chance(0.5);
        if (chance(0.04)) h_.engine->die();
    }

    std::optional<Failure> someFailure(double p, const std::vector<Failure>& cases) {
        if (!chance(p)) return std::nullopt;
        return pickOf(cases);
    }

    void scriptEngine() {
        auto& e = *h_.engine;
        // Emptied first so that results the last request did not use cannot pile up; each step
        // begins with exactly two scripted starts.
        e.starts.clear();
        for (int i = 0; i < 2; ++i) {
            Start s;
            // verify is listed twice to double its weight: a start fails with it in 0.3 * 2/6 =
            // 10% of draws, against 5% for each other case.
            s.failure = someFailure(0.3, {Failure::path, Failure::busy, Failure::engine, Failure::verify, Failure::verify, Failure::conflict});
            // Only a failed start can leave the tunnel running, which happens in 0.3 * 0.3 = 9% of
            // the scripted starts.
            s.leavesRunning = s.failure && chance(0.3);
            s.latency = pick(200);
            e.starts.push_back(s);
        }
        e.checks = {someFailure(0.2, {Failure::path, Failure::verify, Failure::conflict})};
        e.refusals = {chance(0.04), chance(0.04), chance(0.04)};
        h_.rules->installs = {someFailure(0.5, {Failure::rules})};
        h_.rules->stages = {someFailure(0.5, {Failure::rules})};
        h_.rules->checks = {someFailure(0.2, {Failure::rules})};
        // The members below belong to the protecting engine; the branch is discarded at compile
        // time for the plain harness, where they need not exist.
        if constexpr (H::protecting) {
            e.ensures = {someFailure(0.15, {Failure::verify, Failure::protection, Failure::filterStore})};
            e.configures = {someFailure(0.1, {Failure::filterRules, Failure::filterNetwork}),
                            someFailure(0.1, {Failure::filterRules})};
            e.standbyEnds = {someFailure(0.03, {Failure::engine})};
            // These two are flipped rather than scripted, so a flipped state carries over into
            // later steps.
            if (chance(0.03)) e.damaged = !e.damaged;
            if (chance(0.1)) e.standby = !e.standby;
        }
    }

    Plan somePlan() {
        // The plans share two servers and differ in networks, proxying or key, so an Apply can
        // change one aspect alone. The last one has a public network and is refused with
        // localNetwork.
        static const std::vector<Plan> plans = {
            plan("a.example"),
            withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"}),
            plan("b.example"),
            proxied(plan("a.example")),
            proxied(plan("b.example")),
            keyed(plan("a.example")),
            keyed(plan("a.example"), false),
            keyed(plan("b.example"), true, gatewayKey(0x11)),
            withNetworks(plan("a.example"), std::vector<std::string>{"8.8.8.0/24"}),
        };
        return pickOf(plans);
    }

    std::optional<Protection> somePolicy() {
        switch (pick(6)) {
            case 0:
            case 4:
            case 5: return std::nullopt;
            case 1:
                // A policy built from the wanted plan is one that follows from it. Proxy plans are
                // left out because a policy is refused in proxy mode.
                if (h_.session.desired() && !h_.session.desired()->proxy)
                    return Protection(ProtectionMode::strict, *h_.session.desired());
                return Protection(ProtectionMode::strict, plan("a.example"));
            case 2: return Protection(ProtectionMode::smart, plan("a.example"));
            default: return Protection(ProtectionMode::strict, {}, {});
        }
    }

    Request nextRequest() {
        const auto current = h_.session.state().revision;
        std::uint64_t revision = current;
        // Six of nine draws keep the current revision, so about a third of the guarded requests
        // are stale. At revision 0 the third case uses 7, since 0 - 1 would wrap round.
        switch (pick(9)) {
            case 0: revision = 0; break;
            case 1: revision = current + 1; break;
            case 2: revision = current > 0 ? current - 1 : 7; break;
            default: break;
        }
        Action::Value action;
        // Apply gets three of the twelve cases, Read and Protect two each, the rest one, so
        // connections come up more often than they are stopped.
        switch (pick(12)) {
            case 0:
            case 1: action = Action::Read{}; break;
            case 2: action = Action::Check{}; break;
            case 3: action = Action::Stop{}; break;
            case 4:
            case 5:
            case 6: action = Action::Apply{somePlan()}; break;
            case 7:
            case 8: action = Action::Protect{somePolicy()}; break;
            case 9: action = Action::StopAndDisarm{}; break;
            case 10: action = Action::StageRules{{1}, {2}}; break;
            default: action = Action::InstallRules{{3}}; break;
        }
        return request(action, revision);
    }

    std::mt19937 random_;
    H h_;
    std::optional<Network> duringProbe_, afterStop_, afterStart_, afterCheck_;
};

struct SequenceCase {
    std::uint32_t seed;
    bool protecting;
};

// GoogleTest finds this by name and prints it for a failing case instead of the raw bytes of the
// struct.
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << "seed " << c.seed << (c.protecting ? " protecting" : " plain"); }

class SessionSequence : public ::testing::TestWithParam<SequenceCase> {};

constexpr int steps = 400;

template <class H>
void runSequence(std::uint32_t seed) {
    Sequence<H> sequence(seed);
    for (int i = 0; i < steps; ++i) {
        sequence.step();
        // Stops at the first failing step, since later ones would only add follow-up failures, and
        // reports the seed and step needed to replay it.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "seed " << seed << ", step " << i;
            return;
        }
    }
    // Exact equality also fails on a mode outside this list, while the failures below are only a
    // required minimum.
    EXPECT_EQ(sequence.modes, (std::set<Mode>{Mode::stopped, Mode::vpn, Mode::proxy, Mode::gateway, Mode::paused}))
        << "seed " << seed;
    for (auto failure : {Failure::conflict, Failure::engine, Failure::rules, Failure::verify})
        EXPECT_TRUE(sequence.failures.count(failure)) << "seed " << seed << ": never " << message(failure);
}

// The flag is known only at run time but the harness is a type, so both instantiations are
// compiled and one is picked here.
TEST_P(SessionSequence, KeepsTheRevisionRuleThroughRandomRequestsAndNetworkChanges) {
    if (GetParam().protecting)
        runSequence<ProtectingHarness>(GetParam().seed);
    else
        runSequence<PlainHarness>(GetParam().seed);
}

// Fixed seeds, each of which reaches every mode the session publishes.
INSTANTIATE_TEST_SUITE_P(Seeds, SessionSequence,
                         ::testing::Values(SequenceCase{1, true}, SequenceCase{3, true}, SequenceCase{4, true},
                                           SequenceCase{5, true}, SequenceCase{6, true}, SequenceCase{1, false},
                                           SequenceCase{3, false}, SequenceCase{4, false}),
                         [](const auto& info) {
                             // Seeds 1, 3 and 4 run with both harnesses, and GoogleTest needs
                             // unique names, so the suffix tells 1Protecting from 1Plain.
                             return std::to_string(info.param.seed) + (info.param.protecting ? "Protecting" : "Plain");
                         });

}  // namespace
}  // namespace velmor
