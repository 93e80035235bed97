/*
 * Pins down how a Session answers requests: the published snapshot, the failure, and often the
 * exact order of the calls it makes. A typical test builds a harness of scripted engine, network,
 * gateway, clock and rules, brings the session into a mode with ordinary requests, clears the
 * shared call log and then sends the request of interest. In the log "read 1" is a network reading
 * with the own tunnel expected up and "read 0" one without, and "ensure" marks the protection
 * upkeep that closes a request. Engine results are scripted before the request that consumes them,
 * so the order of setup lines matters.
 */
#include "Session/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Support/Failure.h"
#include "TestSupport/SessionHarness.h"

namespace velmor {
namespace {

using namespace testing;

// The two plans name different servers, so applying planB over planA cannot pass for the plan that
// is already running.
const Plan planA = plan("a.example");
const Plan planB = plan("b.example");

// The policy that follows from a plan; tests compare the engine's armed policy with it to see
// which plan the kill switch is set for.
Protection strictFor(const Plan& p) { return Protection(ProtectionMode::strict, p); }

// --- Construction and stop -------------------------------------------------------------------

TEST(Session, StartsStoppedAndCallsNothingUntilAsked) {
    ProtectingHarness h;
    EXPECT_EQ(h.session.state(), Snapshot{});
    EXPECT_FALSE(h.session.desired());
    // Network readings are logged too, so an empty log shows that the constructor did not even
    // read the network.
    EXPECT_TRUE(h.log->empty());
}

TEST(Session, StopClearsEverythingButTheRevision) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    ASSERT_EQ(h.session.state().mode, Mode::vpn);
    const auto revision = h.session.state().revision;
    // Called directly, not as a request. The revision survives because guarded actions are matched
    // against it: if it fell back to 0, a number handed out earlier could come to match a
    // different state.
    h.session.stop();
    Snapshot expected;
    expected.revision = revision;
    EXPECT_EQ(h.session.state(), expected);
    EXPECT_FALSE(h.session.desired());
    EXPECT_FALSE(h.engine->running());
}

TEST(Session, StopOfAnEngineThatKeepsRunningThrowsAndChangesNothing) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    const Snapshot before = h.session.state();
    // One scripted refusal makes the next stop leave the engine running.
    h.engine->refusals = {true};
    std::optional<Failure> thrown;
    // Caught by hand because EXPECT_THROW checks only the type, and here the value of the Failure
    // matters.
    try {
        h.session.stop();
    } catch (Failure f) {
        thrown = f;
    }
    EXPECT_EQ(thrown, Failure::engine);
    EXPECT_EQ(h.session.state(), before);
    EXPECT_EQ(h.session.desired(), planA);
}

// --- Publishing ---------------------------------------------------------------------------

TEST(Session, PublishedConnectionCarriesServerTimeNetworksAndPort) {
    PlainHarness h;
    auto response = h.perform(Action::Apply{planA});
    EXPECT_FALSE(response.error);
    const auto& s = response.state;
    EXPECT_EQ(s.mode, Mode::vpn);
    // The revision starts at 0 and the whole apply counts as one change, however many calls it
    // took.
    EXPECT_EQ(s.revision, 1u);
    EXPECT_EQ(s.serverID, planA.endpoint.id());
    EXPECT_EQ(s.uplink, (Uplink{"en0", "192.168.1.1"}));
    EXPECT_EQ(s.latency, 25);
    EXPECT_EQ(s.rulesPort, h.engine->port);
    EXPECT_EQ(s.tunnelNetworks, std::vector<std::string>{"192.168.50.0/24"});
    // 1,800,000,000 s after 1970 is 821,692,800 s after 2001.
    EXPECT_EQ(s.since, 821'692'800.0);
    EXPECT_FALSE(s.reason);
}

TEST(Session, EveryPublishWhileRunningRestartsTheClock) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    h.clock.advance(60);
    // Time alone publishes nothing. The new router identity makes the read restart the tunnel and
    // publish again, now 60 s later: 821,692,800 + 60 = 821,692,860.
    h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02");
    auto response = h.perform(Action::Read{});
    EXPECT_EQ(response.state.since, 821'692'860.0);
}

// --- Action guards ----------------------------------------------------------------------------

enum class Setup { stopped, vpn, proxy, paused, gateway, restarted };

// One row of the guard table: a starting situation, an action with a current or stale revision,
// and the early failure expected, if any.
struct GuardCase {
    const char* label;
    bool protecting;
    Setup setup;
    // Has an effect only with the protecting harness; prepare ignores it for the plain one.
    bool armed;
    // A factory, so that the action is built when the test runs and not while the table is set up.
    std::function<Action::Value()> action;
    // Sends the revision just below the current one.
    bool stale;
    std::optional<Failure> early;  // none: the action is carried out
};

void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.label; }

// Brings a fresh harness into the setup with ordinary requests and leaves the log empty, so that
// what is logged afterwards belongs to the request under test.
template <class H>
void prepare(H& h, Setup setup, bool armed) {
    // Gateway mode needs a plan with a gateway key; the plain planA would simply connect.
    const Plan stepsAside = keyed(plan("a.example"));
    switch (setup) {
        case Setup::stopped: break;
        case Setup::vpn: h.perform(Action::Apply{planA}); break;
        case Setup::proxy: h.perform(Action::Apply{proxied(plan("a.example"))}); break;
        case Setup::paused:
            // The foreign full tunnel has to be there before the apply, so that the session pauses
            // the plan instead of starting it.
            h.net.now = fullTunnel();
            h.perform(Action::Apply{planA});
            break;
        case Setup::gateway:
            h.gateway.fallback = true;
            h.perform(Action::Apply{stepsAside});
            break;
        case Setup::restarted:
            // Connected, then the tunnel was restarted on another port after the state was read.
            h.perform(Action::Apply{planA});
            // Changed behind the session's back: its snapshot still shows the old rulesPort,
            // although the revision is current.
            h.engine->port = 30000;
            break;
    }
    // The policy is put straight into the engine because a Protect request would be refused in
    // proxy and gateway mode. The snapshot therefore does not show it until a later request
    // publishes it.
    if constexpr (H::protecting)
        if (armed) h.engine->armed = strictFor(planA);
    h.log->clear();
}

// Runs one table row. An early answer must leave the snapshot exactly as it was; a carried-out
// action may still fail, but not with conflict, and must have made at least one logged call.
template <class H>
void checkGuard(const GuardCase& c) {
    H h;
    prepare(h, c.setup, c.armed);
    // Move the revision away from 0 so that the upkeep's revision 0 is stale too.
    if (h.session.state().revision == 0) {
        // A stopped setup can still be at revision 0, where subtracting 1 below would wrap round
        // to a huge number. The changed identity gives the check something new to publish, which
        // moves the revision.
        h.net.now = withIdentity(h.net.now, "aa:bb:cc:00:00:09");
        h.perform(Action::Check{});
        h.log->clear();
    }
    ASSERT_GT(h.session.state().revision, 0u);
    const Snapshot before = h.session.state();
    // From revision 1 the stale value is 0, the number that reads and other unguarded actions are
    // sent with elsewhere in these tests.
    const auto revision = c.stale ? before.revision - 1 : before.revision;
    auto response = h.perform(request(c.action(), revision));
    if (c.early) {
        EXPECT_EQ(response.error, c.early);
        EXPECT_EQ(response.state, before);
    } else {
        // Other failures are allowed here, because this test decides only whether the guard let
        // the action through; the log proves that it did.
        EXPECT_NE(response.error, Failure::conflict);
        EXPECT_FALSE(h.log->empty()) << "the action was not carried out";
    }
}

class SessionGuards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(SessionGuards, AnswerEarlyExactlyAsTheTableSays) {
    if (GetParam().protecting)
        checkGuard<ProtectingHarness>(GetParam());
    else
        checkGuard<PlainHarness>(GetParam());
}

// Uses planB so that in the vpn setup, which runs planA, the apply is a real switch of servers.
const auto apply = [] { return Action::Value(Action::Apply{planB}); };
// Built from planA, the plan of the vpn setup, since a policy that does not follow from the
// running plan would itself end in a conflict.
const auto protect = [] { return Action::Value(Action::Protect{strictFor(planA)}); };
const auto disarm = [] { return Action::Value(Action::StopAndDisarm{}); };
const auto stage = [] { return Action::Value(Action::StageRules{{1}, {2}}); };
const auto install = [] { return Action::Value(Action::InstallRules{{3}}); };
const auto readAction = [] { return Action::Value(Action::Read{}); };
const auto checkAction = [] { return Action::Value(Action::Check{}); };
const auto stopAction = [] { return Action::Value(Action::Stop{}); };

// Apply, Protect, StopAndDisarm and StageRules insist on the current revision; InstallRules, Read,
// Check and Stop accept a stale one. Protect and disarming also need a protecting engine, and
// disarming needs an armed policy in vpn or paused mode. Staging needs vpn or proxy mode and an
// engine still on the published port, which is why stageAfterRestart conflicts despite a current
// revision.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionGuards,
    ::testing::Values(
        GuardCase{"applyCurrent", true, Setup::vpn, false, apply, false, std::nullopt},
        GuardCase{"applyStale", true, Setup::vpn, false, apply, true, Failure::conflict},
        GuardCase{"applyStalePlain", false, Setup::stopped, false, apply, true, Failure::conflict},
        GuardCase{"protectCurrent", true, Setup::vpn, false, protect, false, std::nullopt},
        GuardCase{"protectStale", true, Setup::vpn, false, protect, true, Failure::conflict},
        GuardCase{"protectPlainEngine", false, Setup::vpn, false, protect, false, Failure::conflict},
        GuardCase{"disarmPaused", true, Setup::paused, true, disarm, false, std::nullopt},
        GuardCase{"disarmVpn", true, Setup::vpn, true, disarm, false, std::nullopt},
        GuardCase{"disarmStale", true, Setup::vpn, true, disarm, true, Failure::conflict},
        GuardCase{"disarmNothingArmed", true, Setup::vpn, false, disarm, false, Failure::conflict},
        GuardCase{"disarmStopped", true, Setup::stopped, true, disarm, false, Failure::conflict},
        GuardCase{"disarmProxy", true, Setup::proxy, true, disarm, false, Failure::conflict},
        GuardCase{"disarmGateway", true, Setup::gateway, true, disarm, false, Failure::conflict},
        GuardCase{"disarmPlainEngine", false, Setup::vpn, false, disarm, false, Failure::conflict},
        GuardCase{"stageVpn", true, Setup::vpn, false, stage, false, std::nullopt},
        GuardCase{"stageProxy", false, Setup::proxy, false, stage, false, std::nullopt},
        GuardCase{"stageStale", true, Setup::vpn, false, stage, true, Failure::conflict},
        GuardCase{"stageAfterRestart", true, Setup::restarted, false, stage, false, Failure::conflict},
        GuardCase{"stageStopped", true, Setup::stopped, false, stage, false, Failure::conflict},
        GuardCase{"stagePaused", true, Setup::paused, false, stage, false, Failure::conflict},
        GuardCase{"stageGateway", true, Setup::gateway, false, stage, false, Failure::conflict},
        GuardCase{"installAnyRevision", true, Setup::vpn, false, install, true, std::nullopt},
        GuardCase{"readAnyRevision", true, Setup::vpn, false, readAction, true, std::nullopt},
        GuardCase{"checkAnyRevision", true, Setup::vpn, false, checkAction, true, std::nullopt},
        GuardCase{"stopAnyRevision", false, Setup::vpn, false, stopAction, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SessionGuards, StageAfterARestartNeedsTheRevisionThatPublishedTheNewPort) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    // Stands for what an application remembers when it starts a download: the revision, and with
    // it the port it would go through.
    const auto downloadedAt = h.session.state().revision;
    const auto oldPort = h.session.state().rulesPort;
    // The network moved while the release was downloaded: the tunnel restarted on a new port.
    h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02");
    // A read is accepted at any revision, so 0 will do. It restarts the tunnel for the changed
    // identity and publishes the new port under a new revision.
    h.perform(request(Action::Read{}, 0));
    ASSERT_NE(h.session.state().rulesPort, oldPort);
    // The remembered revision is refused although the new port is already published; the same
    // action succeeds next, once it carries the current revision.
    EXPECT_EQ(h.perform(request(Action::StageRules{{1}, {2}}, downloadedAt)).error, Failure::conflict);
    EXPECT_FALSE(h.perform(Action::StageRules{{1}, {2}}).error);
}

TEST(SessionGuards, FailedRuleStepsAnswerRulesWithTheStateUnchanged) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);  // the upkeep would run if it were reached
    h.log->clear();
    // Two different failures are scripted on purpose: whatever a rule step fails with, the answer
    // is Failure::rules.
    h.rules->installs = {Failure::engine};
    h.rules->stages = {Failure::invalid};
    const Snapshot before = h.session.state();
    EXPECT_EQ(h.perform(request(Action::InstallRules{{1}}, 0)).error, Failure::rules);
    EXPECT_EQ(h.perform(Action::StageRules{{1}, {2}}).error, Failure::rules);
    EXPECT_EQ(h.session.state(), before);
    // No reading and no "ensure" follow, so a failed rule step is an early answer that skips the
    // upkeep even with a policy armed.
    EXPECT_EQ(*h.log, (CallLog{"install", "stage"}));
}

TEST(SessionGuards, CarriedOutRuleStepsGoThroughTheUpkeep) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    h.log->clear();
    auto response = h.perform(request(Action::InstallRules{{1}}, 0));
    EXPECT_FALSE(response.error);
    // The reading comes after the install and belongs to the upkeep, which hands it to the engine.
    EXPECT_EQ(*h.log, (CallLog{"install", "read 1", "ensure"}));
    // The policy's mode reached the snapshot: that is a change.
    EXPECT_EQ(response.state.protection, ProtectionMode::strict);
}

// --- Read and check -------------------------------------------------------------------------

// Stopped, with the reason of a failed first start.
template <class H>
void failFirstStart(H& h) {
    // The single scripted start fails, so the session ends stopped with a reason to show and no
    // running tunnel.
    h.engine->starts = {Start{Failure::verify}};
    auto response = h.perform(Action::Apply{planA});
    // A failed ASSERT returns only from this helper; the calling test would carry on with a
    // session in the wrong state.
    ASSERT_EQ(response.error, Failure::verify);
    ASSERT_EQ(response.state.reason, message(Failure::verify));
    ASSERT_EQ(response.state.mode, Mode::stopped);
}

// Repeated reads must not wipe the text that explains the last failure, nor move the revision when
// nothing has changed.
TEST(SessionRead, WithoutAPlanKeepsTheReasonAndTheRevision) {
    PlainHarness h;
    failFirstStart(h);
    const Snapshot before = h.session.state();
    auto response = h.perform(request(Action::Read{}, 0));
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state, before);
}

// Unlike a read, an explicit check drops the old reason, and that alone is a published change
// worth one revision.
TEST(SessionRead, CheckWithoutAPlanClearsTheReason) {
    PlainHarness h;
    failFirstStart(h);
    const auto revision = h.session.state().revision;
    auto response = h.perform(request(Action::Check{}, 0));
    EXPECT_FALSE(response.error);
    EXPECT_FALSE(response.state.reason);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_EQ(response.state.revision, revision + 1);
}

TEST(SessionRead, UnchangedNetworkLeavesARunningPlanAlone) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    const Snapshot before = h.session.state();
    h.log->clear();
    auto response = h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(response.state, before);
    // One reading is the whole cost of a quiet read: no probe, no restart, and no "ensure" because
    // nothing is armed.
    EXPECT_EQ(*h.log, (CallLog{"read 1"}));
}

TEST(SessionRead, ADeadTunnelIsReportedOnce) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    // The tunnel ends without a stop request, so the session still holds a vpn snapshot and a
    // wanted plan until it next looks.
    h.engine->die();
    auto first = h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(first.error, Failure::engine);
    EXPECT_EQ(first.state.mode, Mode::stopped);
    EXPECT_EQ(first.state.reason, message(Failure::engine));
    EXPECT_FALSE(first.state.serverID);
    // Dropping the plan is what makes the report come once: the second read finds nothing wanted,
    // so it has no failure to report and starts nothing.
    EXPECT_FALSE(h.session.desired());
    auto second = h.perform(request(Action::Read{}, 0));
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.state, first.state);
}

TEST(SessionRead, CheckRestartsAWantedConnectionThatIsDown) {
    PlainHarness h;
    h.net.now = fullTunnel();
    h.perform(Action::Apply{planA});
    // A paused session has no tunnel but keeps the wanted plan, so the check below can connect
    // without a new Apply.
    ASSERT_EQ(h.session.state().mode, Mode::paused);
    h.net.now = homeNetwork();
    // A read retries the paused plan too: the network changed.
    auto response = h.perform(request(Action::Check{}, 0));
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.mode, Mode::vpn);
    EXPECT_TRUE(h.engine->running());
}

// --- Stop ---------------------------------------------------------------------------------

TEST(SessionStop, StopsAndKeepsTheKillSwitch) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    h.log->clear();
    auto response = h.perform(request(Action::Stop{}, 0));
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_EQ(response.state.protection, ProtectionMode::strict);
    EXPECT_TRUE(h.engine->armed);
    // The first reading serves the stopped state, the second goes to the engine with "ensure".
    // Both are "read 0", as the tunnel is already gone, and no "configure" appears because the
    // policy stays as it was.
    EXPECT_EQ(*h.log, (CallLog{"stop", "read 0", "read 0", "ensure"}));
}

TEST(SessionStop, AnEngineThatWillNotStopIsReportedAndNothingElseHappens) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    const Snapshot before = h.session.state();
    h.engine->refusals = {true};
    h.log->clear();
    auto response = h.perform(request(Action::Stop{}, 0));
    EXPECT_EQ(response.error, Failure::engine);
    EXPECT_EQ(response.state, before);  // the engine runs: the reason stays
    // The request gives up at the refused stop. Reading and publishing now would show a stopped
    // session while the tunnel still runs.
    EXPECT_EQ(*h.log, (CallLog{"stop"}));
}

// --- Apply ----------------------------------------------------------------------------------

struct RefusedPlanCase {
    // A plan that must be refused before anything starts, built by a factory inside the test, with
    // the failure expected as both error and reason.
    const char* label;
    std::function<Plan()> make;
    Failure failure;
};

void PrintTo(const RefusedPlanCase& c, std::ostream* out) { *out << c.label; }

class SessionApplyRefused : public ::testing::TestWithParam<RefusedPlanCase> {};

TEST_P(SessionApplyRefused, StartsNothingAndStillRunsTheUpkeep) {
    ProtectingHarness h;
    // Armed so that the upkeep leaves a trace: "ensure" has to be the last logged call even though
    // the plan was refused.
    h.engine->armed = strictFor(planA);
    // Reached only by the plan that has rules. The other two rows carry none, so their failures
    // come from the endpoint and the networks.
    h.rules->checks = {Failure::rules};
    auto response = h.perform(Action::Apply{GetParam().make()});
    EXPECT_EQ(response.error, GetParam().failure);
    EXPECT_EQ(response.state.reason, message(GetParam().failure));
    EXPECT_FALSE(h.engine->running());
    EXPECT_FALSE(h.session.desired());
    EXPECT_EQ(h.log->back(), "ensure");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionApplyRefused,
    ::testing::Values(
        RefusedPlanCase{"invalidServer",
                        [] {
                            // planA is shared and const, so the unusable port goes into a copy.
                            Plan p = planA;
                            p.endpoint.port = 0;
                            return p;
                        },
                        Failure::invalid},
        RefusedPlanCase{"publicNetwork", [] { return withNetworks(plan("a.example"), std::vector<std::string>{"8.8.8.0/24"}); },
                        Failure::localNetwork},
        RefusedPlanCase{"rulesRefusedByThePackage",
                        [] {
                            return withRules(plan("a.example"), std::vector<TrafficRule>{
                                                                    {TrafficRule::Kind::set, "ru", TrafficRule::Action::vpn}});
                        },
                        Failure::rules}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SessionApply, PlanWithoutRulesSkipsTheRuleCheck) {
    PlainHarness h;
    h.perform(Action::Apply{planA});
    EXPECT_EQ(std::count(h.log->begin(), h.log->end(), "rules"), 0);
    // An empty rule list is not the same as no list: it is still handed to the check, so the count
    // over both applies rises from 0 to 1.
    h.perform(Action::Apply{withRules(plan("a.example"), std::vector<TrafficRule>{})});
    EXPECT_EQ(std::count(h.log->begin(), h.log->end(), "rules"), 1);
}

TEST(SessionApply, ArmedPolicyFollowsTheNewPlan) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    h.log->clear();
    // Same server but another tunnel network, so the armed policy no longer fits and has to be
    // configured anew.
    const Plan other = withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"});
    auto response = h.perform(Action::Apply{other});
    EXPECT_FALSE(response.error);
    // The readings below follow the tunnel: 1 while the old one is up, 0 between stop and start, 1
    // once the new one runs. The last reading is the one handed to "ensure".
    EXPECT_EQ(h.engine->armed, strictFor(other));
    // The policy is changed with the old tunnel still counted as up, before the switch.
    EXPECT_EQ(*h.log, (CallLog{"read 1", "configure strict", "endStandby", "read 1", "stop", "read 0",
                                "start a.example vpn", "read 1", "read 1", "ensure"}));
}

TEST(SessionApply, FailedHandoverPutsThePolicyBack) {
    ProtectingHarness h;
    h.engine->armed = strictFor(planA);
    h.engine->starts = {Start{Failure::engine}};
    const Plan other = withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"});
    auto response = h.perform(Action::Apply{other});
    EXPECT_EQ(response.error, Failure::engine);
    // The policy had moved to the new plan before the start failed. Without a second configure the
    // kill switch would stay set for a connection that never came up.
    EXPECT_EQ(h.engine->armed, strictFor(planA));
}

TEST(SessionApply, FailureToPutThePolicyBackReplacesTheHandoverFailure) {
    ProtectingHarness h;
    h.engine->armed = strictFor(planA);
    h.engine->starts = {Start{Failure::engine}};
    // Consumed in order: the first result lets the switch to the new policy through, the second
    // fails the attempt to put the old one back.
    h.engine->configures = {std::nullopt, Failure::filterRules};
    auto response = h.perform(Action::Apply{withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"})});
    // The upkeep then confirms what is armed, which succeeds here.
    EXPECT_EQ(response.error, Failure::filterRules);
    EXPECT_EQ(response.state.reason, message(Failure::filterRules));
}

TEST(SessionApply, ProxyPlanWhileArmedIsRefusedByThePolicy) {
    ProtectingHarness h;
    h.engine->armed = strictFor(planA);
    // A proxy is not a whole-system tunnel, so no policy can follow from this plan and it is
    // turned down without a start.
    auto response = h.perform(Action::Apply{proxied(plan("a.example"))});
    EXPECT_EQ(response.error, Failure::protection);
    EXPECT_FALSE(h.engine->running());
}

// --- Protect --------------------------------------------------------------------------------

TEST(SessionProtect, ArmingWhileConnectedRestartsTheTunnelUnderThePolicy) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.log->clear();
    auto response = h.perform(Action::Protect{strictFor(planA)});
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.protection, ProtectionMode::strict);
    EXPECT_EQ(response.state.mode, Mode::vpn);
    // The same calls as a change of plan while armed. The policy is configured first, and the
    // tunnel is then stopped and started although the plan is unchanged, so that it comes up with
    // the policy in place.
    EXPECT_EQ(*h.log, (CallLog{"read 1", "configure strict", "endStandby", "read 1", "stop", "read 0",
                                "start a.example vpn", "read 1", "read 1", "ensure"}));
}

TEST(SessionProtect, SamePolicyAgainReconfiguresNothing) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    // The policy was set on the engine directly, so this read lets the session publish it before
    // the log is cleared.
    h.perform(Action::Read{});
    h.log->clear();
    auto response = h.perform(Action::Protect{strictFor(planA)});
    EXPECT_FALSE(response.error);
    // Both calls belong to the upkeep; a repeated policy causes no "configure" and no restart.
    EXPECT_EQ(*h.log, (CallLog{"read 1", "ensure"}));
}

TEST(SessionProtect, DisarmWithNothingArmedStillReconfigures) {
    ProtectingHarness h;
    h.perform(Action::Protect{std::nullopt});
    // A repeated policy is skipped, but a repeated "none" is not. No "ensure" follows, since
    // nothing is armed or damaged.
    EXPECT_EQ(*h.log, (CallLog{"read 0", "configure none"}));
}

TEST(SessionProtect, PolicyInProxyOrGatewayModeFailsThroughTheUpkeep) {
    // Each mode gets a harness of its own, so no scripted state carries over from the first pass
    // to the second.
    for (bool gateway : {false, true}) {
        ProtectingHarness h;
        prepare(h, gateway ? Setup::gateway : Setup::proxy, false);
        h.engine->damaged = true;  // lets the upkeep show it ran
        // The refusal precedes any "configure", yet it is not an early answer like a guard's
        // conflict: the upkeep still runs.
        auto response = h.perform(Action::Protect{strictFor(planA)});
        EXPECT_EQ(response.error, Failure::protection) << gateway;
        // Neither a proxy nor the gateway is a whole-system tunnel.
        EXPECT_EQ(*h.log, (CallLog{"read 0", "ensure"})) << gateway;
    }
}

TEST(SessionProtect, PolicyThatDoesNotFollowFromThePlanIsAConflictAfterTheUpkeep) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.log->clear();
    // A strict policy made from empty arguments differs from the one planA yields. The revision is
    // current, so this conflict comes from comparing policies and not from the guard.
    auto response = h.perform(Action::Protect{Protection(ProtectionMode::strict, {}, {})});
    EXPECT_EQ(response.error, Failure::conflict);
    EXPECT_FALSE(h.engine->armed);
    EXPECT_TRUE(h.log->empty());  // nothing armed, nothing damaged: the upkeep needs no call
}

TEST(SessionProtect, PolicyChangeAloneMovesTheRevision) {
    ProtectingHarness h;
    h.perform(Action::Protect{strictFor(planA)});
    const Snapshot before = h.session.state();
    // Both policies are strict, and the snapshot shows only the mode, not the networks. The
    // revision is therefore the only sign to the application that the policy changed.
    auto response = h.perform(Action::Protect{strictFor(withNetworks(plan("a.example"), std::vector<std::string>{"192.168.60.0/24"}))});
    EXPECT_FALSE(response.error);
    // With the revisions made equal, the rest of the two snapshots can be compared as a whole.
    Snapshot same = response.state;
    same.revision = before.revision;
    EXPECT_EQ(same, before);
    EXPECT_EQ(response.state.revision, before.revision + 1);
}

TEST(SessionProtect, ClearsAnOldReasonUnlessPaused) {
    ProtectingHarness h;
    failFirstStart(h);
    // While stopped, the reason only tells of a past failure, so a successful Protect clears it.
    auto response = h.perform(Action::Protect{std::nullopt});
    EXPECT_FALSE(response.state.reason);

    ProtectingHarness paused;
    prepare(paused, Setup::paused, false);
    // While paused, the reason tells why the plan is still waiting. The foreign tunnel is still
    // there, so the text has to stay.
    response = paused.perform(Action::Protect{strictFor(planA)});
    EXPECT_EQ(response.state.reason, fullTunnelText());
}

// --- Stop and disarm ------------------------------------------------------------------------

TEST(SessionDisarm, WhilePausedStopsPublishesAndDisarms) {
    ProtectingHarness h;
    prepare(h, Setup::paused, true);
    auto response = h.perform(Action::StopAndDisarm{});
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_EQ(response.state.protection, ProtectionMode::off);
    EXPECT_FALSE(h.engine->armed);
    // The policy is lifted last, after the stop has been made and published, so it remains in
    // force while the connection is taken down.
    EXPECT_EQ(*h.log, (CallLog{"stop", "read 0", "read 0", "configure none"}));
}

TEST(SessionDisarm, DeadTunnelInVpnModeIsReportedAndStaysArmed) {
    ProtectingHarness h;
    prepare(h, Setup::vpn, true);
    // The published mode is still vpn, so the request passes the guard and the dead tunnel is
    // discovered only while it is carried out.
    h.engine->die();
    auto response = h.perform(Action::StopAndDisarm{});
    EXPECT_EQ(response.error, Failure::engine);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_EQ(response.state.reason, message(Failure::engine));
    // A tunnel that ended by itself does not take the kill switch with it. The failure is reported
    // and the policy kept; disarming from the resulting stopped mode would be a conflict.
    EXPECT_TRUE(h.engine->armed);
}

// --- Protection upkeep ----------------------------------------------------------------------

struct UpkeepCase {
    // One row for the upkeep: the state of the engine before the request, the scripted outcome of
    // enforcing the policy, and the published result.
    const char* label;
    bool armed;
    bool damaged;
    bool standby;
    // Scripted for the engine's enforcement call; with none, nothing is scripted and the fake
    // engine decides by itself.
    std::optional<Failure> ensure;
    bool stoppedFirst;  // the request is a stop after a stop; else a read that restarts the tunnel
    std::optional<Failure> failure;
    // Separate from the failure: a tunnel that fails verification is reported as an error without
    // counting as failed protection.
    bool protectionFailed;
    Mode mode;
    std::optional<std::string> reason;
    const char* readArgument;  // the reading handed to ensureProtection; "" when not called
};

void PrintTo(const UpkeepCase& c, std::ostream* out) { *out << c.label; }

class SessionUpkeep : public ::testing::TestWithParam<UpkeepCase> {};

TEST_P(SessionUpkeep, ClosesEveryRequest) {
    const auto& c = GetParam();
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    if (c.stoppedFirst) h.perform(request(Action::Stop{}, 0));
    // Set after the connecting requests, so the request under test is the first whose upkeep sees
    // this combination.
    h.engine->armed = c.armed ? std::optional(strictFor(planA)) : std::nullopt;
    h.engine->damaged = c.damaged;
    h.engine->standby = c.standby;
    if (c.ensure) h.engine->ensures = {c.ensure};
    // A changed router identity makes the read restart the tunnel, which ends up running again.
    h.net.now = withIdentity(homeNetwork(), "aa:bb:cc:00:00:02");
    h.log->clear();
    // Revision 0 will do because reads and stops are not guarded. The stop rows send a second stop
    // to a session that is already stopped.
    auto response = h.perform(request(c.stoppedFirst ? Action::Value(Action::Stop{}) : Action::Value(Action::Read{}), 0));
    EXPECT_EQ(response.error, c.failure);
    EXPECT_EQ(response.state.protectionFailed, c.protectionFailed);
    EXPECT_EQ(response.state.mode, c.mode);
    EXPECT_EQ(response.state.reason, c.reason);
    EXPECT_EQ(response.state.protection, c.armed ? ProtectionMode::strict : ProtectionMode::off);
    const auto ensure = std::find(h.log->begin(), h.log->end(), "ensure");
    if (*c.readArgument) {
        ASSERT_NE(ensure, h.log->end());
        // The entry just before "ensure" is the reading given to it. Stepping back is valid
        // because a reading is logged earlier in the same request.
        EXPECT_EQ(*(ensure - 1), c.readArgument);
    } else {
        EXPECT_EQ(ensure, h.log->end());
    }
}

const std::string verifyText = message(Failure::verify);

// The upkeep calls the engine when a policy is armed or its protection is damaged. A verify
// failure means the tunnel is dead, so it is stopped and the reason published; other failures
// leave the mode alone and set protectionFailed without a reason. In stoppedWithStandby the
// session is stopped and the reading is still "read 1", because a standby counts as an expected
// tunnel.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionUpkeep,
    ::testing::Values(
        UpkeepCase{"nothingArmed", false, false, false, std::nullopt, false, std::nullopt, false, Mode::vpn,
                   std::nullopt, ""},
        UpkeepCase{"armedAndConfirmed", true, false, false, std::nullopt, false, std::nullopt, false, Mode::vpn,
                   std::nullopt, "read 1"},
        UpkeepCase{"damagedAndConfirmed", false, true, false, std::nullopt, false, std::nullopt, false,
                   Mode::vpn, std::nullopt, "read 1"},
        UpkeepCase{"tunnelStoppedAnswering", true, false, false, Failure::verify, false, Failure::verify, false,
                   Mode::stopped, verifyText, "read 1"},
        UpkeepCase{"notConfirmedWhileRunning", true, false, false, Failure::filterVerify, false,
                   Failure::filterVerify, true, Mode::vpn, std::nullopt, "read 1"},
        UpkeepCase{"damagedNotConfirmed", false, true, false, Failure::filterStore, false, Failure::filterStore,
                   true, Mode::vpn, std::nullopt, "read 1"},
        UpkeepCase{"stoppedWithStandby", true, false, true, std::nullopt, true, std::nullopt, false,
                   Mode::stopped, std::nullopt, "read 1"},
        UpkeepCase{"stoppedWithoutStandby", true, false, false, Failure::protection, true, Failure::protection,
                   true, Mode::stopped, std::nullopt, "read 0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SessionUpkeepFailures, WinOverTheActionsOwnFailure) {
    ProtectingHarness h;
    h.engine->armed = strictFor(planA);
    h.engine->ensures = {Failure::filterEnable};
    h.engine->starts = {Start{Failure::busy}};
    auto response = h.perform(Action::Apply{planA});
    EXPECT_EQ(response.error, Failure::filterEnable);
    EXPECT_TRUE(response.state.protectionFailed);
    // The two failures go to different places: the upkeep's becomes the error of the response,
    // while the start's own failure remains as the published reason.
    EXPECT_EQ(response.state.reason, message(Failure::busy));
}

TEST(SessionUpkeepFailures, VerifyWinsOverTheActionsOwnFailure) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    h.engine->ensures = {Failure::verify};
    // The apply already fails by itself with path. The upkeep's verify then replaces it as error
    // and reason, and the tunnel ends up stopped.
    h.engine->checks = {Failure::path};
    auto response = h.perform(Action::Apply{planB});
    EXPECT_EQ(response.error, Failure::verify);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_EQ(response.state.reason, verifyText);
    EXPECT_FALSE(h.engine->running());
}

TEST(SessionUpkeepFailures, AnEngineThatWillNotStopAfterVerifyIsReportedAsSuch) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    h.engine->ensures = {Failure::verify};
    // The verify failure makes the session stop the tunnel, and this refusal makes that stop fail.
    h.engine->refusals = {true};
    auto response = h.perform(request(Action::Read{}, 0));
    EXPECT_EQ(response.error, Failure::engine);
    // The mode stays vpn because the engine still runs; publishing stopped would be untrue.
    EXPECT_EQ(response.state.mode, Mode::vpn);
    EXPECT_TRUE(h.engine->running());
}

TEST(SessionUpkeepFailures, DeadTunnelFoundByTheUpkeepIsStoppedAndPublished) {
    ProtectingHarness h;
    h.perform(Action::Apply{planA});
    h.engine->armed = strictFor(planA);
    // The tunnel ends while the policy is re-enforced.
    h.engine->ensures = {Failure::protection};
    // The hook fires inside the enforcement call, after the session has already found the tunnel
    // running, so only another look afterwards can notice the end.
    h.engine->afterEnsure = [&] { h.engine->die(); };
    auto response = h.perform(request(Action::Read{}, 0));
    // The enforcement failure remains the answer, although the session also clears away the dead
    // tunnel and publishes the stopped mode.
    EXPECT_EQ(response.error, Failure::protection);
    EXPECT_TRUE(response.state.protectionFailed);
    EXPECT_EQ(response.state.mode, Mode::stopped);
    EXPECT_FALSE(response.state.serverID);
    EXPECT_EQ(response.state.protection, ProtectionMode::strict);
}

TEST(SessionUpkeepFailures, NonFailureErrorsOfTheEngineMapToTheirCases) {
    // A start that throws something else is the engine's failure; the upkeep's is protection's.
    struct Odd : TunnelEngine {
        // The smallest engine that can be applied to: it never runs and is no ProtectionEngine, so
        // its only failure is the exception from start.
        bool running() const override { return false; }
        void checkEndpoint(const Plan&, const Network&) override {}
        std::int64_t start(const Plan&, const Network&) override { throw std::runtime_error("odd"); }
        void stop() override {}
    };
    auto log = std::make_shared<CallLog>();
    ScriptedNetwork net(log, homeNetwork());
    // Built without a harness so that the odd engine can be used. The probe finds no gateway, and
    // the scripted network is declared first so that it outlives the session reading from it.
    Session session(std::make_shared<Odd>(), net.reader(), [](const Uplink&, auto) { return false; });
    auto response = session.perform(request(Action::Apply{planA}, 0));
    EXPECT_EQ(response.error, Failure::engine);
    EXPECT_EQ(response.state.reason, message(Failure::engine));

    ProtectingHarness h;
    h.engine->armed = strictFor(planA);
    h.engine->afterEnsure = [] { throw std::runtime_error("odd"); };
    EXPECT_EQ(h.perform(request(Action::Read{}, 0)).error, Failure::protection);
}

// --- Rules while no package can be reached --------------------------------------------------

TEST(NoRulesPackage, NeverSucceedsWhereAPackageIsNeeded) {
    NoRulesPackage rules;
    // True only for Failure::rules. Returning normally or throwing another Failure gives false,
    // and any other exception escapes and fails the test.
    const auto refused = [](const std::function<void()>& f) {
        try {
            f();
        } catch (Failure failure) {
            return failure == Failure::rules;
        }
        return false;
    };
    using R = TrafficRule;
    EXPECT_TRUE(refused([&] { rules.install({1, 2}); }));
    EXPECT_TRUE(refused([&] { rules.stage({1}, {2}); }));
    // A named list sent through the tunnel needs its contents from a package, so it is refused
    // here.
    EXPECT_TRUE(refused([&] { rules.check({{R::Kind::set, "ru", R::Action::vpn}}); }));
    // A malformed domain is refused with the same failure, although a domain rule needs no
    // package.
    EXPECT_TRUE(refused([&] { rules.check({{R::Kind::domain, "Bad..", R::Action::vpn}}); }));
    // Rules without named lists, and skipped lists, need no package.
    EXPECT_NO_THROW(rules.check({{R::Kind::domain, "example.com", R::Action::vpn},
                                 {R::Kind::set, "ads", R::Action::skip}}));
    EXPECT_NO_THROW(rules.check({}));
}

TEST(PackageRules, IsWhatTheSessionUsesUnlessToldOtherwise) {
    auto log = std::make_shared<CallLog>();
    ScriptedNetwork net(log, homeNetwork());
    // The rules argument is left out on purpose, so the session falls back to its default
    // PackageRules.
    Session session(std::make_shared<FakeTunnelEngine>(log), net.reader(),
                    [](const Uplink&, auto) { return false; });
    auto response = session.perform(request(Action::InstallRules{{1}}, 0));
    // A single byte is no usable package, so the install fails, and as an early answer it leaves
    // even the revision at 0.
    EXPECT_EQ(response.error, Failure::rules);
    EXPECT_EQ(response.state, Snapshot{});
}

}  // namespace
}  // namespace velmor
