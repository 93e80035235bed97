/*
 * Drives a Session whose engine, rules, network, probe and clock are fakes, most of them writing
 * to one shared CallLog. perform() notes the state, policy and log length, has earlyAnswer()
 * predict a refusal from them, then runs the request and compares the outcome with the prediction.
 * The sample networks and plans are plain values: a helper takes a copy, alters it and returns it,
 * so helpers can be nested.
 */
#pragma once

// A session wired to fakes, with the one check every session test makes after each request: an
// early answer leaves the state exactly as it was and calls nothing; any other answer moves the
// revision by exactly one when, and only when, the snapshot or the policy changed.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "Records/Endpoint.h"
#include "Records/Plan.h"
#include "Records/Request.h"
#include "Records/Response.h"
#include "Session/RuleHandling.h"
#include "Session/Session.h"
#include "Support/Failure.h"
#include "TestSupport/FakeEngines.h"
#include "TestSupport/NetworkPrinters.h"
#include "TestSupport/ScriptedNetwork.h"

namespace velmor {

// These printers sit in the records' namespace rather than in testing, because GoogleTest finds
// PrintTo by argument-dependent lookup.
inline void PrintTo(const Snapshot& snapshot, std::ostream* out) { *out << snapshot.toJson().dump(); }
inline void PrintTo(Failure failure, std::ostream* out) { *out << message(failure); }
inline void PrintTo(const Plan& plan, std::ostream* out) { *out << plan.toJson().dump(); }

}  // namespace velmor

namespace velmor::testing {

// Rule steps whose results the test scripts; an empty queue succeeds.
class FakeRules : public RuleHandling {
public:
    explicit FakeRules(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // Each entry is the outcome of one call, front first: nullopt succeeds, a Failure is thrown.
    // With installs = {nullopt, Failure::rules} the first install succeeds, the second throws and
    // the third, finding the queue empty, succeeds.
    std::deque<std::optional<Failure>> installs, stages, checks;

    void install(const Bytes&) override { run("install", installs); }
    void stage(const Bytes&, const Bytes&) override { run("stage", stages); }
    // Logged as "rules", not "check"; a test that reads the call log has to look for that word.
    void check(const std::vector<TrafficRule>&) override { run("rules", checks); }

private:
    void run(const char* name, std::deque<std::optional<Failure>>& queue) {
        // Logged before the outcome is known, so a failing step leaves an entry too; perform()
        // counts on that.
        log_->push_back(name);
        if (queue.empty()) return;
        auto failure = queue.front();
        // Popped before the throw, so a scripted failure is spent by one call.
        queue.pop_front();
        if (failure) throw *failure;
    }

    std::shared_ptr<CallLog> log_;
};

// --- Sample networks and plans ----------------------------------------------------------------

// A plain home network: en0 to the router 192.168.1.1, no corporate network.
inline Network homeNetwork() {
    Network n;
    n.routes.uplink = Uplink{"en0", "192.168.1.1"};
    n.routes.attached = {"192.168.1.0/24"};
    n.dns = {"192.168.1.1"};
    n.source = "192.168.1.20";
    n.routerIdentity = "aa:bb:cc:00:00:01";
    return n;
}

inline Network withRouter(Network n, const std::string& router) {
    // The network must have an uplink, so this cannot follow withoutUplink(). The DNS server and
    // router identity keep their old values.
    n.routes.uplink->router = router;
    return n;
}

inline Network withDevice(Network n, const std::string& device) {
    // Needs an uplink, as withRouter() does.
    n.routes.uplink->device = device;
    return n;
}

inline Network withSource(Network n, const std::string& source) {
    n.source = source;
    return n;
}

inline Network withWork(Network n, Work work) {
    n.work = work;
    return n;
}

inline Network withIdentity(Network n, const std::string& identity) {
    n.routerIdentity = identity;
    return n;
}

// Another VPN takes all traffic: no tunnel may be built.
inline Network fullTunnel(Network n = homeNetwork()) {
    // Only the flag changes; the uplink stays, so a test sees the effect of the full tunnel alone.
    n.routes.fullTunnel = true;
    return n;
}

inline Network withoutUplink(Network n = homeNetwork()) {
    n.routes.uplink.reset();
    return n;
}

inline const std::string& fullTunnelText() {
    // Static, so the returned reference stays valid after the call.
    static const std::string text = "Весь трафик направлен через другой VPN.";
    return text;
}

inline Endpoint server(const std::string& host) {
    Endpoint e;
    // The name repeats the host, so servers for two hosts differ in both, while port, type and
    // uuid stay equal.
    e.name = host;
    e.host = host;
    e.port = 443;
    e.type = "vless";
    e.properties = {{"uuid", "3f1c2a4e-8b7d-4c6a-9e2f-1a2b3c4d5e6f"}};
    return e;
}

// One byte repeated 32 times; another fill, such as gatewayKey(1), gives a key that does not match
// the default.
inline std::vector<std::uint8_t> gatewayKey(std::uint8_t fill = 0x5a) { return std::vector<std::uint8_t>(32, fill); }

// A whole-system plan for the server, with one private network to tunnel.
inline Plan plan(const std::string& host) {
    // Values go by position, and swapping the two bools would still compile, so keep this in step
    // with the field order of Plan.
    return Plan{server(host), false, false, std::nullopt, std::nullopt, std::vector<std::string>{"192.168.50.0/24"}};
}

inline Plan proxied(Plan p) {
    p.proxy = true;
    return p;
}

// With the home-gateway key; `stepAside`: the plan leaves the traffic to a present gateway.
inline Plan keyed(Plan p, bool stepAside = true, std::vector<std::uint8_t> key = gatewayKey()) {
    p.gatewayKey = std::move(key);
    // keyed(p, false) keeps the key in the plan but turns auto_ off.
    p.auto_ = stepAside;
    return p;
}

inline Plan withNetworks(Plan p, std::optional<std::vector<std::string>> networks) {
    // nullopt and an empty list are different values: the first removes the field's value, the
    // second sets a list with nothing in it.
    p.localNetworks = std::move(networks);
    return p;
}

inline Plan withRules(Plan p, std::optional<std::vector<TrafficRule>> rules) {
    p.trafficRules = std::move(rules);
    return p;
}

// The revision is explicit so that a test can send a stale one.
inline Request request(const Action::Value& action, std::uint64_t revision) { return Request{Action{action}, revision}; }

// --- The harness ------------------------------------------------------------------------------

template <class Engine>
class SessionHarness {
public:
    // Known at compile time, so policy() touches engine->armed only for engines that have it.
    static constexpr bool protecting = std::is_base_of_v<ProtectionEngine, Engine>;

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    ScriptedNetwork net{log, homeNetwork()};
    ScriptedProbe gateway{log};
    FakeClock clock;
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(log);
    std::shared_ptr<FakeRules> rules = std::make_shared<FakeRules>(log);
    // Declared last: its arguments use the members above, and members are destroyed in reverse
    // order, so the session goes before net, gateway and clock, whose callbacks hold pointers to
    // them.
    Session session{engine, net.reader(), gateway.probe(), clock.clock(), rules};

    std::optional<Protection> policy() const {
        // A plain engine yields nullopt both before and after a request, so the policy never
        // counts as changed there.
        if constexpr (protecting)
            return engine->armed;
        else
            return std::nullopt;
    }

    // The early answer the request must get, judged from the state before it.
    std::optional<Failure> earlyAnswer(const Request& r) const {
        const Snapshot& s = session.state();
        const bool stale = r.revision != s.revision;
        // Peeks without popping, so the session's own call still receives the scripted result.
        const auto next = [](const std::deque<std::optional<Failure>>& q) { return q.empty() ? std::nullopt : q.front(); };
        return std::visit(
            [&](const auto& a) -> std::optional<Failure> {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, Action::InstallRules>) {
                    // Staleness is not tested: rules may be installed from an old revision.
                    // Whatever failure is scripted, the expected answer is Failure::rules.
                    if (next(rules->installs)) return Failure::rules;
                } else if constexpr (std::is_same_v<A, Action::StageRules>) {
                    // The port in the snapshot must be the one the running engine reports. With
                    // 9090 in the state and 9091 in the engine the answer is conflict, even if a
                    // stage failure is scripted, because the queue is looked at afterwards.
                    if (stale || !s.rulesPort || !engine->running() || engine->rulesPort() != s.rulesPort ||
                        (s.mode != Mode::vpn && s.mode != Mode::proxy))
                        return Failure::conflict;
                    if (next(rules->stages)) return Failure::rules;
                } else if constexpr (std::is_same_v<A, Action::Apply>) {
                    // Only staleness counts as early here; a failure scripted in `checks` is not
                    // predicted.
                    if (stale) return Failure::conflict;
                } else if constexpr (std::is_same_v<A, Action::Protect>) {
                    // An engine without protection must answer conflict at any revision.
                    if (!protecting || stale) return Failure::conflict;
                } else if constexpr (std::is_same_v<A, Action::StopAndDisarm>) {
                    // Needs an armed policy, so a plain engine, whose policy() is empty, always
                    // gets conflict.
                    if (stale || !policy() || (s.mode != Mode::paused && s.mode != Mode::vpn)) return Failure::conflict;
                }
                // An action with no branch above ends here as well, so it is held to the revision
                // rule even when its revision is stale.
                return std::nullopt;
            },
            r.action.value);
    }

    // perform() with the invariant checked.
    Response perform(const Request& r) {
        // Everything is taken before the call, because the session pops the rule queues and
        // earlyAnswer() would otherwise judge the wrong entry.
        const Snapshot before = session.state();
        const auto oldPolicy = policy();
        const auto early = earlyAnswer(r);
        const auto calls = log->size();
        Response response = session.perform(r);
        EXPECT_EQ(response.state, session.state());
        EXPECT_NE(response.state.mode, Mode::unavailable);
        if (response.state.rulesPort) {
            EXPECT_TRUE(response.state.mode == Mode::vpn || response.state.mode == Mode::proxy);
        }
        if (early) {
            EXPECT_EQ(response.error, early) << "early answer expected";
            EXPECT_EQ(response.state, before) << "an early answer changed the state";
            // The rule steps themselves are called; nothing else is.
            const bool ruleStep = std::holds_alternative<Action::InstallRules>(r.action.value) ||
                                  std::holds_alternative<Action::StageRules>(r.action.value);
            // With 12 calls logged, a failed install must leave 13 and a stale Apply must leave
            // 12.
            EXPECT_EQ(log->size(), calls + (ruleStep && *early == Failure::rules ? 1 : 0));
        } else {
            Snapshot same = response.state;
            // The old revision is put back so that the comparison sees only the other fields; a
            // moved revision would otherwise count as a change by itself. From revision 4, a new
            // mode requires 5 and no change requires 4.
            same.revision = before.revision;
            const bool changed = same != before || policy() != oldPolicy;
            EXPECT_EQ(response.state.revision, before.revision + (changed ? 1 : 0))
                << "changed: " << changed << "\nbefore: " << before.toJson().dump()
                << "\nafter:  " << response.state.toJson().dump();
        }
        return response;
    }

    // One action based on the current revision.
    template <class A>
        requires(!std::is_same_v<A, Request>)
    Response perform(const A& action) {
        // The revision is read at the time of the call, so to test a stale one pass a Request.
        return perform(Request{Action{Action::Value(action)}, session.state().revision});
    }

    // Calls logged since `from`.
    CallLog callsSince(std::size_t from) const { return CallLog(log->begin() + static_cast<std::ptrdiff_t>(from), log->end()); }
};

using PlainHarness = SessionHarness<FakeTunnelEngine>;
using ProtectingHarness = SessionHarness<FakeProtectionEngine>;

}  // namespace velmor::testing
