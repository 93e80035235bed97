/*
 * Runs a session against a scripted network, engine, gateway and clock, and checks which state
 * each request leaves behind and which calls it made on the way. A test sets the harness fields
 * first, because hooks and queued answers take effect inside the next perform call, and then reads
 * the response, the engine and the session. The tables cover the outcomes of applying a plan, the
 * order of the steps, how often the gateway is probed and how long its presence is remembered. The
 * last test covers a plan that waits for the network. Each test has its own harness, so no session
 * state passes between rows.
 */
#include "Session/Session.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "Support/Failure.h"
#include "TestSupport/SessionHarness.h"

namespace velmor {
namespace {

using namespace testing;

// The plan that is in force at the start of many rows. What the session does next depends on how
// the applied plan differs from it.
const Plan planA = plan("a.example");
// The same server with other traffic settings.
const Plan planA2 = withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"});
// Another server. The order table shows that moving to it adds a check before the old tunnel
// stops, which a change of settings on a.example does not need.
const Plan planB = plan("b.example");
// Steps aside for a present home gateway.
const Plan homeA = keyed(plan("a.example"));
// Knows the gateway but keeps its own tunnel.
const Plan keepA = keyed(plan("a.example"), false);

// The home network with only the router address replaced, used where the network has to change in
// the middle of a step.
const Network otherRouter = withRouter(homeNetwork(), "192.168.1.254");
const std::string noExitText = "Нет подтверждённого выхода через Wi-Fi или Ethernet.";

// Gives the reason the session publishes for a failure, in the type that OutcomeCase compares
// with.
std::optional<std::string> text(Failure failure) { return message(failure); }

// --- Outcomes -------------------------------------------------------------------------------

struct OutcomeCase {
    // Becomes the last part of the test name, so it must be unique in the table and hold only
    // letters and digits or underscores.
    const char* label;
    // Brings the session into its state before the request; the call log is cleared after it.
    std::function<void(ProtectingHarness&)> arrange;
    Plan applied;
    // The error of the response. It stays empty when the session pauses, since waiting for a
    // better network does not count as a failed request.
    std::optional<Failure> failure;
    // The mode after the request, also when it failed: a refused change can leave the old tunnel
    // in vpn mode.
    Mode mode;
    std::optional<std::string> reason;
    std::optional<Plan> running;  // what the engine runs afterwards
    // The plan the session still wants. With a pause it is the applied plan although nothing runs;
    // once the session has stopped it is empty.
    std::optional<Plan> desired;
    bool hasGateway;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.label; }

class HandoverOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(HandoverOutcomes, EndAsTheyMust) {
    const auto& c = GetParam();
    ProtectingHarness h;
    // Some rows have nothing to arrange and pass nullptr; calling an empty std::function would
    // throw.
    if (c.arrange) c.arrange(h);
    h.log->clear();
    auto response = h.perform(Action::Apply{c.applied});
    EXPECT_EQ(response.error, c.failure);
    EXPECT_EQ(response.state.mode, c.mode);
    EXPECT_EQ(response.state.reason, c.reason);
    EXPECT_EQ(h.engine->runningPlan, c.running);
    // The plan on record and the engine being alive are separate facts, and both must match the
    // expectation.
    EXPECT_EQ(h.engine->running(), c.running.has_value());
    EXPECT_EQ(h.session.desired(), c.desired);
    EXPECT_EQ(response.state.hasGateway, c.hasGateway);
    // The server is compared only when something runs and a plan is wanted. In the last row these
    // are planA2 and planA, which share a server, so the comparison holds there too.
    if (c.running && c.desired) {
        EXPECT_EQ(response.state.serverID, c.desired->endpoint.id());
    }
}

// ASSERT_EQ needs a function that returns void. On failure it leaves only this helper: the test
// goes on but is marked as failed.
void connectedA(ProtectingHarness& h) { ASSERT_EQ(h.perform(Action::Apply{planA}).state.mode, Mode::vpn); }

void inGatewayMode(ProtectingHarness& h) {
    // Must be set before the apply, because the probe that asks the gateway happens inside it.
    h.gateway.fallback = true;
    ASSERT_EQ(h.perform(Action::Apply{homeA}).state.mode, Mode::gateway);
}

// Broadly, a request ends in one of three ways. It is carried out; it pauses, with no error and
// the new plan still wanted; or it fails with an error and the former plan is brought back.
// Stopped with no wanted plan is what remains when there was no former plan or it could not be
// restored.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverOutcomes,
    ::testing::Values(
        OutcomeCase{"conflict", [](auto& h) { h.net.now = fullTunnel(); }, planA, std::nullopt, Mode::paused,
                    fullTunnelText(), std::nullopt, planA, false},
        OutcomeCase{"conflictWhileConnected",
                    [](auto& h) {
                        // The tunnel of planA is up before the foreign one appears. It is taken
                        // down as well, and the plan kept for later is planB.
                        connectedA(h);
                        h.net.now = fullTunnel();
                    },
                    planB, std::nullopt, Mode::paused, fullTunnelText(), std::nullopt, planB, false},
        // Without an uplink the network names a conflict first, so the session waits rather than fails.
        OutcomeCase{"noUplink", [](auto& h) { h.net.now = withoutUplink(); }, planA, std::nullopt, Mode::paused,
                    noExitText, std::nullopt, planA, false},
        OutcomeCase{"movedDuringProbe",
                    [](auto& h) {
                        connectedA(h);
                        h.gateway.fallback = true;
                        // The hook changes the network while the gateway is being asked. The
                        // positive answer belongs to the network before the change, so it is not
                        // used and hasGateway stays false.
                        h.gateway.during = [&h] { h.net.now = otherRouter; };
                    },
                    homeA, std::nullopt, Mode::paused, Session::networkMovedDuringProbe, std::nullopt, homeA, false},
        OutcomeCase{"gatewayTakesOver", [](auto& h) { h.gateway.fallback = true; }, homeA, std::nullopt,
                    Mode::gateway, std::nullopt, std::nullopt, homeA, true},
        OutcomeCase{"gatewayTakesOverFromTheTunnel",
                    [](auto& h) {
                        // homeA gives way to a present gateway, so the running tunnel has to end:
                        // gateway mode goes with an engine that runs nothing.
                        connectedA(h);
                        h.gateway.fallback = true;
                    },
                    homeA, std::nullopt, Mode::gateway, std::nullopt, std::nullopt, homeA, true},
        OutcomeCase{"gatewayPresentButNotWanted", [](auto& h) { h.gateway.fallback = true; }, keepA, std::nullopt,
                    Mode::vpn, std::nullopt, keepA, keepA, true},
        OutcomeCase{"nothingChanged", connectedA, planA, std::nullopt, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"newServerRefused",
                    [](auto& h) {
                        connectedA(h);
                        // The check of planB comes before the old tunnel is stopped, so planA has
                        // carried on throughout and no reason is published.
                        h.engine->checks = {Failure::verify};
                    },
                    planB, Failure::verify, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"networkMovedDuringServerCheck",
                    [](auto& h) {
                        connectedA(h);
                        // The check itself passes, but it was made on a network that is no longer
                        // there. The change is refused with conflict and the old tunnel stays.
                        h.engine->afterCheck = [&h] { h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02"); };
                    },
                    planB, Failure::conflict, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"oldTunnelDiedDuringServerCheck",
                    [](auto& h) {
                        connectedA(h);
                        // The old tunnel is lost while the new server is checked, so there is
                        // nothing left to fall back on. The session keeps wanting planA and stays
                        // in vpn mode with the conflict as its reason, although no engine runs.
                        h.engine->afterCheck = [&h] { h.engine->die(); };
                    },
                    planB, Failure::conflict, Mode::vpn, text(Failure::conflict), std::nullopt, planA, false},
        OutcomeCase{"uplinkChangedWhileStopped",
                    [](auto& h) {
                        connectedA(h);
                        // planA2 uses the same server, so no check precedes the stop. The reading
                        // after the stop sees the other router, and the session pauses with planA2
                        // instead of starting it.
                        h.engine->afterStop = [&h] { h.net.now = otherRouter; };
                    },
                    planA2, std::nullopt, Mode::paused, Session::uplinkChanged, std::nullopt, planA2, false},
        OutcomeCase{"conflictWhileStopped",
                    [](auto& h) {
                        connectedA(h);
                        h.engine->afterStop = [&h] { h.net.now = fullTunnel(); };
                    },
                    planA2, std::nullopt, Mode::paused, fullTunnelText(), std::nullopt, planA2, false},
        OutcomeCase{"started", nullptr, planA, std::nullopt, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"startedProxy", nullptr, proxied(planA), std::nullopt, Mode::proxy, std::nullopt, proxied(planA),
                    proxied(planA), false},
        OutcomeCase{"switchedServer", connectedA, planB, std::nullopt, Mode::vpn, std::nullopt, planB, planB, false},
        OutcomeCase{"failedGatewayRestored",
                    [](auto& h) {
                        inGatewayMode(h);
                        // The start of keepA fails, and going back to gateway mode needs no
                        // engine. Unlike a restored tunnel, the restored gateway state carries the
                        // failure as its reason.
                        h.engine->starts = {Start{Failure::verify}};
                    },
                    keepA, Failure::verify, Mode::gateway, text(Failure::verify), std::nullopt, homeA, true},
        OutcomeCase{"failedOldPlanRestored",
                    [](auto& h) {
                        connectedA(h);
                        // Only one failure is queued, so it hits planA2, and the second start,
                        // which brings planA back, succeeds. The error is returned while the
                        // published state shows no reason.
                        h.engine->starts = {Start{Failure::verify}};
                    },
                    planA2, Failure::verify, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"failedOldServerRestored",
                    [](auto& h) {
                        connectedA(h);
                        // Here the server check passes and the start fails, so planA is already
                        // down and must be started again, unlike in newServerRefused.
                        h.engine->starts = {Start{Failure::busy}};
                    },
                    planB, Failure::busy, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"failed", [](auto& h) { h.engine->starts = {Start{Failure::path}}; }, planA, Failure::path,
                    Mode::stopped, text(Failure::path), std::nullopt, std::nullopt, false},
        OutcomeCase{"failedAndRestartOfTheOldPlanFailed",
                    [](auto& h) {
                        connectedA(h);
                        // The first failure is for planA2 and the second for the return to planA.
                        // The caller gets busy, the cause of the whole trouble, and not the later
                        // engine failure.
                        h.engine->starts = {Start{Failure::busy}, Start{Failure::engine}};
                    },
                    planA2, Failure::busy, Mode::stopped, text(Failure::busy), std::nullopt, std::nullopt, false},
        OutcomeCase{"failedWithTheChildLeftSet",
                    [](auto& h) {
                        connectedA(h);
                        // The last field makes a failed start leave its child behind in the
                        // engine. The engine must still end up empty, so the session has to stop
                        // it after a failed start as well.
                        h.engine->starts = {Start{Failure::verify, 0, true}, Start{Failure::verify, 0, true}};
                    },
                    planA2, Failure::verify, Mode::stopped, text(Failure::verify), std::nullopt, std::nullopt, false},
        OutcomeCase{"failedGatewayNotRestoredWhenTheNetworkMoved",
                    [](auto& h) {
                        inGatewayMode(h);
                        h.engine->starts = {Start{Failure::verify}};
                        // Gateway mode was reached on the earlier network. After the move nothing
                        // is known about a gateway here, so the former state is not restored and
                        // the session stops.
                        h.engine->afterStart = [&h] { h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02"); };
                    },
                    keepA, Failure::verify, Mode::stopped, text(Failure::verify), std::nullopt, std::nullopt, false},
        OutcomeCase{"sourceMovedAfterTheStart",
                    [](auto& h) { h.engine->afterStart = [&h] { h.net.now = withSource(homeNetwork(), "192.168.1.21"); }; },
                    planA, Failure::conflict, Mode::stopped, text(Failure::conflict), std::nullopt, std::nullopt,
                    false},
        OutcomeCase{"workKindMovedAfterTheStart",
                    [](auto& h) {
                        // The engine starts without trouble, but the reading afterwards shows
                        // another kind of work network. The start is undone, and without a former
                        // plan the session stops.
                        h.engine->afterStart = [&h] { h.net.now = withWork(homeNetwork(), Work::office); };
                    },
                    planA, Failure::conflict, Mode::stopped, text(Failure::conflict), std::nullopt, std::nullopt,
                    false},
        OutcomeCase{"conflictAfterTheStartKeepsNoRollback",
                    [](auto& h) {
                        connectedA(h);
                        // The foreign tunnel is still there for each later reading, so planA
                        // cannot come back either.
                        h.engine->afterStart = [&h] { h.net.now = fullTunnel(); };
                    },
                    planA2, Failure::conflict, Mode::stopped, text(Failure::conflict), std::nullopt, std::nullopt,
                    false},
        OutcomeCase{"conflictAfterTheStartRollsBackOnTheSameNetwork",
                    [](auto& h) {
                        connectedA(h);
                        // Three readings are queued: before the stop, after it, and after the
                        // start. Only the third shows the foreign tunnel. Later readings fall back
                        // to the home network, so planA may be started again.
                        h.net.upcoming = {homeNetwork(), homeNetwork(), fullTunnel()};
                    },
                    planA2, Failure::conflict, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"engineWillNotStop",
                    [](auto& h) {
                        connectedA(h);
                        // The first stop is refused, so planA keeps running, and the session goes
                        // on with it and reports the engine failure.
                        h.engine->refusals = {true};
                    },
                    planA2, Failure::engine, Mode::vpn, std::nullopt, planA, planA, false},
        OutcomeCase{"engineWillNotStopAfterAFailedStart",
                    [](auto& h) {
                        connectedA(h);
                        h.engine->starts = {Start{Failure::verify, 0, true}};
                        // The stop of planA succeeds, and the stop of the failed planA2 is
                        // refused. The engine is left with planA2 while the session wants planA,
                        // the one row where the two differ.
                        h.engine->refusals = {false, true};
                    },
                    planA2, Failure::engine, Mode::vpn, std::nullopt, planA2, planA, false}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Order of the steps ---------------------------------------------------------------------

struct OrderCase {
    const char* label;
    std::optional<Plan> before;  // connected first
    Plan applied;
    // The exact log. The number after "read" is 1 once a vpn start is in force, and 0 before a
    // start, after a stop or with a proxy.
    CallLog calls;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.label; }

class HandoverOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HandoverOrder, ReadsAroundEveryStepThatCanMoveTheNetwork) {
    const auto& c = GetParam();
    PlainHarness h;
    if (c.before) h.perform(Action::Apply{*c.before});
    // Drops the calls of the first connection, so the log holds those of the applied plan alone.
    h.log->clear();
    auto response = h.perform(Action::Apply{c.applied});
    EXPECT_FALSE(response.error);
    EXPECT_EQ(*h.log, c.calls);
}

// Each probe, check, stop and start is followed by a fresh reading, because the network can move
// while the step runs; the hooks in the outcome table are noticed by the next reading. A first
// start also begins with a stop, although nothing is known to run.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverOrder,
    ::testing::Values(
        OrderCase{"firstStart", std::nullopt, planA, {"read 0", "stop", "read 0", "start a.example vpn", "read 1"}},
        OrderCase{"firstProxy",
                  std::nullopt,
                  proxied(planA),
                  {"read 0", "stop", "read 0", "start a.example proxy", "read 0"}},
        // The new server is proven while the old tunnel still carries the traffic.
        OrderCase{"otherServer",
                  planA,
                  planB,
                  {"read 1", "check b.example", "read 1", "stop", "read 0", "start b.example vpn", "read 1"}},
        OrderCase{"sameServer", planA, planA2, {"read 1", "stop", "read 0", "start a.example vpn", "read 1"}},
        // The first reading expects what the plan wanted so far asked for.
        OrderCase{"fromProxy",
                  proxied(planA),
                  planB,
                  {"read 0", "check b.example", "read 0", "stop", "read 0", "start b.example vpn", "read 1"}},
        OrderCase{"withGatewayKey",
                  planA,
                  keepA,
                  {"read 1", "probe", "read 1", "stop", "read 0", "start a.example vpn", "read 1"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HandoverOrder, ProtectingEngineEndsTheStandbyFirst) {
    ProtectingHarness h;
    h.engine->standby = true;
    h.engine->standbyEnds = {Failure::engine};
    auto response = h.perform(Action::Apply{planA});
    EXPECT_EQ(response.error, Failure::engine);
    // The log ends with the failed step: not even the network was read, so a standby that cannot
    // be ended blocks the plan before anything changes, and no plan is wanted afterwards.
    EXPECT_EQ(*h.log, (CallLog{"endStandby"}));
    EXPECT_FALSE(h.session.desired());
}

// --- Gateway probe throttle -----------------------------------------------------------------

struct ThrottleCase {
    const char* label;
    double seconds;  // since the last probe
    bool networkChanged;
    // True applies a changed plan with the same key; false merely reads the state.
    bool forced;
    bool probes;
};

void PrintTo(const ThrottleCase& c, std::ostream* out) { *out << c.label; }

class HandoverProbeThrottle : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(HandoverProbeThrottle, ProbesOnlyWhenDue) {
    const auto& c = GetParam();
    PlainHarness h;
    // The first apply probes once and starts the waiting time. keepA is used because it keeps its
    // tunnel even if a gateway answers.
    h.perform(Action::Apply{keepA});
    ASSERT_EQ(h.gateway.calls, 1);
    h.clock.advance(c.seconds);
    if (c.networkChanged) h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02");
    // A forced call: another plan with the same key.
    auto response = c.forced ? h.perform(Action::Apply{withNetworks(keepA, std::nullopt)})
                             : h.perform(request(Action::Read{}, 0));
    EXPECT_FALSE(response.error);
    // The total includes the probe of the first apply, so 2 means that the request under test made
    // one.
    EXPECT_EQ(h.gateway.calls, c.probes ? 2 : 1);
}

// The limit is exclusive: at exactly 30 seconds there is no new probe, at 30.5 there is. A changed
// network or a changed plan lifts the wait, even when no time has passed.
INSTANTIATE_TEST_SUITE_P(Table, HandoverProbeThrottle,
                         ::testing::Values(ThrottleCase{"tenSeconds", 10, false, false, false},
                                           ThrottleCase{"exactlyThirty", 30, false, false, false},
                                           ThrottleCase{"justOverThirty", 30.5, false, false, true},
                                           ThrottleCase{"thirtyOne", 31, false, false, true},
                                           ThrottleCase{"networkChanged", 10, true, false, true},
                                           ThrottleCase{"forced", 10, false, true, true},
                                           ThrottleCase{"forcedAtOnce", 0, false, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HandoverProbeThrottle, TwoReadsTenSecondsApartProbeOnceThenAgainAfterThirtyOne) {
    PlainHarness h;
    h.perform(Action::Apply{keepA});
    h.clock.advance(10);
    h.perform(request(Action::Read{}, 0));
    h.clock.advance(10);
    h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(h.gateway.calls, 1);
    // The reads at 10 and 20 seconds did not probe. This one comes 10 + 10 + 31 = 51 seconds after
    // the only probe, well past the limit of 30.
    h.clock.advance(31);
    h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(h.gateway.calls, 2);
}

TEST(HandoverProbeThrottle, NetworkMovedDuringTheProbeMakesTheNextCallProbeAtOnce) {
    PlainHarness h;
    h.gateway.during = [&h] { h.net.now = otherRouter; };
    auto response = h.perform(Action::Apply{keepA});
    ASSERT_EQ(response.state.mode, Mode::paused);
    // The paused state already shows the new router, so the next read finds no difference from
    // what was published. The repeated probe must therefore follow from the interrupted one and
    // not from a network change.
    EXPECT_EQ(response.state.uplink, otherRouter.routes.uplink);
    h.gateway.during = nullptr;
    // Unchanged since the paused state was published, and no time passed: still probed.
    response = h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(h.gateway.calls, 2);
    EXPECT_EQ(response.state.mode, Mode::vpn);
}

TEST(HandoverProbeThrottle, CheckProbesAtOnceWhileTheTunnelIsDown) {
    PlainHarness h;
    h.gateway.fallback = true;
    ASSERT_EQ(h.perform(Action::Apply{homeA}).state.mode, Mode::gateway);
    h.clock.advance(10);
    // A plain read still respects the wait after 10 seconds; the check below, at the same moment,
    // does not.
    h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(h.gateway.calls, 1);
    // In gateway mode no tunnel runs, so a check is forced.
    auto response = h.perform(request(Action::Check{}, 0));
    EXPECT_EQ(h.gateway.calls, 2);
    EXPECT_EQ(response.state.mode, Mode::gateway);
}

// --- Gateway presence -----------------------------------------------------------------------

struct PresenceCase {
    const char* label;
    // Whether the network gets another identity between the successful probe and the failing one.
    bool networkChanged;
    Plan next;  // applied after gateway mode was reached with homeA, once the probe fails
    bool hasGateway;
    Mode mode;
};

void PrintTo(const PresenceCase& c, std::ostream* out) { *out << c.label; }

class HandoverPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(HandoverPresence, OneFailedProbeOnAnUnchangedNetworkKeepsAKnownGateway) {
    const auto& c = GetParam();
    PlainHarness h;
    // The first probe finds the gateway and the second does not.
    h.gateway.answers = {true, false};
    ASSERT_EQ(h.perform(Action::Apply{homeA}).state.mode, Mode::gateway);
    if (c.networkChanged) h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02");
    // Moves past the 30-second wait. Without it a plain read would not probe, and the failing
    // answer would go unused.
    h.clock.advance(31);
    // The same plan is only read, as applying it is not what the row is about; another plan has to
    // be applied.
    auto response = c.next == homeA ? h.perform(request(Action::Read{}, 0)) : h.perform(Action::Apply{c.next});
    EXPECT_EQ(h.gateway.calls, 2);
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.hasGateway, c.hasGateway);
    EXPECT_EQ(response.state.mode, c.mode);
}

// A known gateway is remembered for one key on one network. Other settings under the same key keep
// it despite the failed probe, while another key or another network forgets it, and the plan then
// starts its own tunnel.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverPresence,
    ::testing::Values(PresenceCase{"sameKey", false, homeA, true, Mode::gateway},
                      PresenceCase{"sameKeyOtherSettings", false, withNetworks(homeA, std::nullopt), true,
                                   Mode::gateway},
                      PresenceCase{"otherKey", false, keyed(plan("a.example"), true, gatewayKey(0x11)), false,
                                   Mode::vpn},
                      PresenceCase{"networkChanged", true, homeA, false, Mode::vpn}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HandoverPresence, ArmedPolicyKeepsTheTunnelAlthoughTheGatewayIsPresent) {
    ProtectingHarness h;
    h.gateway.fallback = true;
    // homeA would give way to this gateway, as gatewayTakesOver shows. With strict protection
    // armed for the plan, the tunnel starts anyway, and the gateway is still reported as present.
    h.engine->armed = Protection(ProtectionMode::strict, homeA);
    auto response = h.perform(Action::Apply{homeA});
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.mode, Mode::vpn);
    EXPECT_TRUE(response.state.hasGateway);
    EXPECT_TRUE(h.engine->running());
}

TEST(HandoverPresence, PlanWithoutKeyClearsPresence) {
    PlainHarness h;
    h.gateway.fallback = true;
    h.perform(Action::Apply{keepA});
    ASSERT_TRUE(h.session.state().hasGateway);
    auto response = h.perform(Action::Apply{planA});
    EXPECT_FALSE(response.state.hasGateway);
    // A plan without a key has no gateway to ask for: the presence is dropped without a second
    // probe.
    EXPECT_EQ(h.gateway.calls, 1);
}

// --- Paused plans -----------------------------------------------------------------------------

TEST(HandoverPaused, ReadRetriesThePausedPlanOnceTheNetworkAllowsIt) {
    PlainHarness h;
    h.net.now = fullTunnel();
    h.perform(Action::Apply{planA});
    // Unchanged network: the plan stays paused, nothing is published anew.
    const Snapshot paused = h.session.state();
    auto response = h.perform(request(Action::Read{}, 0));
    // The whole snapshot is compared, so a retry on the unchanged network that altered the
    // published state would show here.
    EXPECT_EQ(response.state, paused);
    h.net.now = homeNetwork();
    // A plain read is enough to start the tunnel, because the paused session kept planA as its
    // wanted plan; the caller need not apply it again.
    response = h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(response.state.mode, Mode::vpn);
    EXPECT_FALSE(response.state.reason);
}

}  // namespace
}  // namespace velmor
