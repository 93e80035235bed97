// The road of a request to the service and of its reply into the client's state.

#include "Model/Client.h"

#include <gtest/gtest.h>

#include "Network/LocalNetwork.h"
#include "Platform/ServiceAccess.h"
#include "Protection/Protection.h"
#include "Support/Failure.h"
#include "TestSupport/ClientHarness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::endpoint;
using testing::processFor;
using testing::processUntil;
using testing::snapshot;
using Level = ApplicationLog::Level;

const Client::Activity checking{"Проверяем сеть…", "", {}};

class Exchange : public ClientHarness {};

// Revision 4 is behind the 5 already held, so the reply is out of date. The command's preferences
// go with it: saving them would record a change that the state does not show.
TEST_F(Exchange, AnOlderReplyChangesNothingAndSavesNothing) {
    make();
    startWith(snapshot(5, Mode::vpn));
    Preferences next = client->preferences();
    next.proxy = true;
    command(Action{Action::Check{}}, next, snapshot(4, Mode::stopped));
    settle();
    EXPECT_EQ(client->state(), snapshot(5, Mode::vpn));
    EXPECT_FALSE(client->preferences().proxy);
    // The store was empty at the start and stays so, which shows that no save was made.
    EXPECT_FALSE(store.document);
}

// The rule turns away lower revisions only. An equal one is accepted, and the mode may differ
// under it, as vpn turns to proxy here at revision 5.
TEST_F(Exchange, AReplyOfTheSameRevisionIsTakenAndTheCommandsPreferencesSaved) {
    make();
    startWith(snapshot(5, Mode::vpn));
    Preferences next = client->preferences();
    next.proxy = true;
    command(Action{Action::Check{}}, next, snapshot(5, Mode::proxy));
    settle();
    EXPECT_EQ(client->state().mode, Mode::proxy);
    EXPECT_EQ(client->preferences(), next);
    EXPECT_EQ(store.document, next.encode());
    EXPECT_FALSE(client->lastUpdate().isNull());
}

// A failed send sets the revision back to 0. That is why revision 2 is taken afterwards, though 9
// had been seen before.
TEST_F(Exchange, AfterAFailedSendAnyRevisionIsTakenAndTheServiceMessageCleared) {
    make();
    startWith(snapshot(9, Mode::vpn, ProtectionMode::smart));
    readFailing();
    const Snapshot& away = client->state();
    EXPECT_EQ(away.mode, Mode::unavailable);
    EXPECT_EQ(away.revision, 0u);
    EXPECT_EQ(away.protection, ProtectionMode::smart);
    // The mode is remembered, but with the service away nothing confirms that it is in force, so
    // it is marked as failed.
    EXPECT_TRUE(away.protectionFailed);
    EXPECT_EQ(client->problem(), message(Failure::service));

    readWith(snapshot(2, Mode::stopped, ProtectionMode::smart));
    EXPECT_EQ(client->state().revision, 2u);
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(lines(Level::notice).back(), "Service: mode=stopped gateway=false work=none reason=-");
}

// A cause the client may find for a failed send, and the text the user should then see.
struct RefusalRow {
    std::string name;
    std::optional<std::string> refusal;
    std::string shown;
};

class ExchangeRefused : public Exchange, public ::testing::WithParamInterface<RefusalRow> {};

// The service turns a refused application away without a word; the client names the cause it can
// tell, and the next reply clears it as it clears the service's own message.
TEST_P(ExchangeRefused, TheUnavailableStateSaysWhyAndAReplyClearsIt) {
    make();
    startWith(snapshot(3));
    // Set before the failing read, because the cause is looked up when the send fails.
    refusal = GetParam().refusal;
    readFailing();
    EXPECT_EQ(client->state().mode, Mode::unavailable);
    EXPECT_EQ(client->problem(), GetParam().shown);
    readWith(snapshot(4));
    EXPECT_EQ(client->state().mode, Mode::stopped);
    EXPECT_FALSE(client->problem());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ExchangeRefused,
    ::testing::Values(RefusalRow{"NothingKnown", std::nullopt, message(Failure::service)},
                      RefusalRow{"NotTheConsoleUser", refusalText(Refusal::notConsoleUser),
                                 *refusalText(Refusal::notConsoleUser)},
                      RefusalRow{"NotTheInstalledProgram", refusalText(Refusal::notInstalled),
                                 *refusalText(Refusal::notInstalled)}),
    [](const auto& info) { return info.param.name; });

// A state before the service goes away, and whether protection should then be marked as
// unconfirmed.
struct UnavailableRow {
    std::string name;
    ProtectionMode protection;
    std::optional<std::vector<Endpoint>> protectedServers;
    bool failed;
};

class ExchangeUnavailable : public ClientHarness, public ::testing::WithParamInterface<UnavailableRow> {};

// Protection counts as unconfirmed if the last mode was not off or if a protected server list is
// stored. The stored list matters because it speaks for protection even when the last reply said
// off.
TEST_P(ExchangeUnavailable, KeepsTheProtectionModeAndMarksItUnconfirmed) {
    Preferences p;
    p.protectedServers = GetParam().protectedServers;
    storePreferences(p);
    make();
    startWith(snapshot(3, Mode::stopped, GetParam().protection));
    client->setConfirming(true);
    readFailing();
    // The expected state comes from the client's own function, so the lines below compare its
    // fields with the row as well; a mistake in that function would otherwise agree with itself.
    EXPECT_EQ(client->state(), Client::unavailableState(GetParam().protection, GetParam().protectedServers.has_value()));
    EXPECT_EQ(client->state().protectionFailed, GetParam().failed);
    EXPECT_EQ(client->state().protection, GetParam().protection);
    // A disconnect choice is about a known state, so it closes when the service goes away.
    EXPECT_FALSE(client->confirming());
}

// The second row is the edge case: an empty list is still a stored list, so protection is marked
// as failed although the mode is off.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeUnavailable,
    ::testing::Values(UnavailableRow{"OffNothingStored", ProtectionMode::off, std::nullopt, false},
                      UnavailableRow{"OffEmptyListStored", ProtectionMode::off, std::vector<Endpoint>{}, true},
                      UnavailableRow{"Strict", ProtectionMode::strict, std::nullopt, true},
                      UnavailableRow{"Smart", ProtectionMode::smart, std::vector<Endpoint>{endpoint("k.example")}, true}),
    [](const auto& info) { return info.param.name; });

// Polling goes on while the service is away, so a line for each failed send would fill the log.
// Only the step from available to unavailable is written.
TEST_F(Exchange, FailedSendsInARowLogOneLine) {
    make();
    startWith(snapshot(1));
    readFailing();
    readFailing();
    readFailing();
    EXPECT_EQ(lines(Level::error), std::vector<std::string>{"Service unavailable"});
}

// Seven replies give four service lines. Repeated replies add nothing, while a new reason, a
// failure or a new mode each adds one. The launch line comes second, because start-up logs it
// after the first reply.
TEST_F(Exchange, LogsTheFirstReplyAndChangesOnly) {
    make();
    Snapshot first = snapshot(1, Mode::stopped);
    first.work = Work::split;
    first.hasGateway = true;
    startWith(first);
    readWith(first);
    readWith(first);
    Snapshot reasoned = first;
    reasoned.reason = "Сеть меняется";
    readWith(reasoned);
    readWith(reasoned);
    // The state is the same as before, but the failure sent with it takes the place of the reason
    // in the line, so it counts as a change.
    readWith(reasoned, Failure::verify);
    readWith(snapshot(2, Mode::vpn));
    EXPECT_EQ(lines(Level::notice),
              (std::vector<std::string>{
                  "Service: mode=stopped gateway=true work=split reason=-",
                  "Launch: servers=0 selected=false connect=false",
                  "Service: mode=stopped gateway=true work=split reason=Сеть меняется",
                  "Service: mode=stopped gateway=true work=split reason=" + message(Failure::verify),
                  "Service: mode=vpn gateway=false work=none reason=-",
              }));
}

// What follows the protection message: a check or a read, with protection confirmed or not, and
// whether the message should go.
struct ProblemRow {
    std::string name;
    bool check;  // else a read
    bool replyProtectionFailed;
    bool cleared;
};

class ExchangeProtectionMessage : public ClientHarness, public ::testing::WithParamInterface<ProblemRow> {};

// Only a check that finds protection confirmed takes the protection message away.
TEST_P(ExchangeProtectionMessage, IsClearedOnlyByACleanCheck) {
    make();
    startWith(snapshot(1, Mode::stopped, ProtectionMode::strict));
    Snapshot reply = snapshot(1, Mode::stopped, ProtectionMode::strict);
    reply.protectionFailed = GetParam().replyProtectionFailed;
    // A command clears the problem when it is given, so a message set earlier would be gone before
    // the check ran. Here it arrives after that, with the read the check is waiting for, and so
    // only the check's reply can remove it.
    if (GetParam().check) {
        // The message arrives with the read the check waits for.
        client->synchronize();
        ASSERT_TRUE(link.waitForCall());
        client->perform(Action{Action::Check{}}, checking, std::nullopt);
        link.answer(snapshot(1, Mode::stopped, ProtectionMode::strict), Failure::protection);
        // The check leaves only after the read has been answered, so its name shows that the
        // read's reply has been taken.
        ASSERT_TRUE(processUntil([&] { return lastAction() == "check"; }));
        ASSERT_EQ(client->problem(), message(Failure::protection));
        link.answer(reply);
        settle();
    } else {
        readWith(snapshot(1, Mode::stopped, ProtectionMode::strict), Failure::protection);
        ASSERT_EQ(client->problem(), message(Failure::protection));
        readWith(reply);
    }
    // Both sides are yes or no: the message must still be there exactly when the row says it was
    // not cleared.
    EXPECT_EQ(client->problem() == message(Failure::protection), !GetParam().cleared);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExchangeProtectionMessage,
                         ::testing::Values(ProblemRow{"CheckConfirmed", true, false, true},
                                           ProblemRow{"CheckStillFailed", true, true, false},
                                           ProblemRow{"ReadConfirmed", false, false, false}),
                         [](const auto& info) { return info.param.name; });

// A protect command, the reply to it, and the mode that should be remembered as refused.
struct RejectRow {
    std::string name;
    std::optional<ProtectionMode> policy;  // none: protect without a policy
    ProtectionMode replyProtection;
    bool replyFailed;
    std::optional<ProtectionMode> rejected;
};

class ExchangeRefusedProtect : public ClientHarness, public ::testing::WithParamInterface<RejectRow> {};

// A mode is remembered as refused when the reply shows another mode and protection itself has not
// failed. Asking for strict and getting off remembers strict; asking for smart and getting smart
// remembers nothing.
TEST_P(ExchangeRefusedProtect, RemembersTheModeTheServiceRefused) {
    make();
    startWith(snapshot(1));
    std::optional<Protection> policy;
    if (GetParam().policy) policy = Protection(*GetParam().policy, {}, {"192.168.50.0/24"});
    Snapshot reply = snapshot(2, Mode::stopped, GetParam().replyProtection);
    reply.protectionFailed = GetParam().replyFailed;
    command(Action{Action::Protect{policy}}, std::nullopt, reply, Failure::filterNetwork);
    settle();
    EXPECT_EQ(client->rejectedProtection(), GetParam().rejected);
    EXPECT_EQ(client->problem(), message(Failure::filterNetwork));
    // A reply with a failure still carries the true state of the service, so the state is taken
    // even though the command was refused.
    EXPECT_EQ(client->state(), reply);
}

// In the last row the command carries no policy, so there is no requested mode to remember,
// although the reply shows smart.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeRefusedProtect,
    ::testing::Values(RejectRow{"DifferentMode", ProtectionMode::strict, ProtectionMode::off, false, ProtectionMode::strict},
                      RejectRow{"ProtectionFailed", ProtectionMode::strict, ProtectionMode::off, true, std::nullopt},
                      RejectRow{"SameMode", ProtectionMode::smart, ProtectionMode::smart, false, std::nullopt},
                      RejectRow{"NoPolicy", std::nullopt, ProtectionMode::smart, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The reply has a newer revision, but its failure decides: the changed preferences are not kept,
// and the user stays on the page where the command was given.
TEST_F(Exchange, ARefusedCommandKeepsThePreferencesAndThePage) {
    make();
    startWith(snapshot(1, Mode::vpn));
    client->setPage(Client::Page::protection);
    Preferences next = client->preferences();
    next.auto_ = false;
    command(Action{Action::Stop{}}, next, snapshot(2, Mode::vpn), Failure::engine);
    settle();
    EXPECT_EQ(client->page(), Client::Page::protection);
    EXPECT_TRUE(client->preferences().auto_);
    EXPECT_EQ(client->problem(), message(Failure::engine));
}

TEST_F(Exchange, ASuccessfulStopReturnsToTheMainPage) {
    make();
    startWith(snapshot(1, Mode::vpn));
    for (Action stop : {Action{Action::Stop{}}, Action{Action::StopAndDisarm{}}}) {
        client->setPage(Client::Page::protection);
        // The revision is read anew each time round, giving 2 and then 3, so neither reply can be
        // dropped as older.
        command(stop, std::nullopt, snapshot(client->state().revision + 1, Mode::stopped));
        settle();
        EXPECT_EQ(client->page(), Client::Page::main) << stop.name();
    }
}

// Saving after an accepted command fails: the service is asked to go back to the saved preferences.
struct RollbackRow {
    std::string name;
    std::function<void(Preferences&)> adjustSaved;  // before start-up
    bool protect;                                     // the command was protect, else apply
    ProtectionMode replyProtection;
    std::function<void(Preferences&)> change;         // what the command's preferences changed
    std::string expected;
    // Does nothing unless a row replaces it; a stop carries no content worth checking beyond its
    // name.
    std::function<void(const Action&)> check = [](const Action&) {};
};

class ExchangeRollback : public ClientHarness, public ::testing::WithParamInterface<RollbackRow> {
protected:
    // One local network tied to the first server gives the rows something to change that alters
    // the rules and not just the chosen server.
    Preferences saved() {
        Preferences p = subscribed();
        p.localNetworks = std::vector<LocalNetwork>{
            LocalNetwork{"Дом", "192.168.50.0/24", true, {subscriptionServers.front().id()}}};
        return p;
    }
};

// The service has already accepted the command when the save fails, so it runs on preferences that
// were not kept. One more request has to bring it back to the saved ones.
TEST_P(ExchangeRollback, AsksTheServiceToReturnToTheSavedPreferences) {
    const auto& row = GetParam();
    Preferences stored = saved();
    // Applied before storing, so the change is part of what the client reads at start-up and later
    // returns to.
    row.adjustSaved(stored);
    storePreferences(stored);
    make();
    // Stopped and unprotected at start-up, so the subscription gives the server list.
    startWith(snapshot(3));
    ASSERT_EQ(client->servers().size(), 2u);
    const Preferences before = client->preferences();
    Preferences next = before;
    row.change(next);

    // Writes fail only from here on, so start-up is not affected and the command's own save is the
    // first to fail.
    store.failWrites = true;
    // The plan names x.example, which is not among the saved servers. A rollback that names
    // a.example must therefore have been built from the saved preferences and not copied from this
    // command.
    Action action = row.protect ? Action{Action::Protect{Protection(ProtectionMode::strict, {}, {})}}
                                : Action{Action::Apply{Plan{endpoint("x.example"), false, true, {}, {}, {}}}};
    command(action, next, snapshot(4, Mode::vpn, row.replyProtection));
    ASSERT_TRUE(link.waitForCall());
    const Request& back = link.pending.back().request;
    EXPECT_EQ(back.action.name(), row.expected);
    // The rollback follows the accepted reply and so carries its revision, 4, not the 3 from
    // start-up.
    EXPECT_EQ(back.revision, 4u);
    row.check(back.action);

    // The rollback's reply is taken whatever its revision; the message is the keychain's.
    auto logged = log.lines.size();
    auto updated = client->lastUpdate();
    // Two things in this reply would matter elsewhere: revision 1 is below 4, and it brings an
    // engine failure. The state is taken all the same, and the user still sees the keychain
    // message, which is the real cause.
    link.answer(snapshot(1, Mode::stopped, row.replyProtection), Failure::engine);
    settle();
    EXPECT_EQ(client->state(), snapshot(1, Mode::stopped, row.replyProtection));
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_EQ(client->preferences(), before);
    // The rollback is quiet: no service line in the log and no new time of last update.
    EXPECT_EQ(log.lines.size(), logged);
    EXPECT_EQ(client->lastUpdate(), updated);
}

const auto noChange = [](Preferences&) {};

// The rows are in order of choice. A protect that left protection on goes back by protect, unless
// the saved preferences use the proxy. Otherwise changed networks or rules lead to an apply of the
// saved plan, if the saved server is still listed. What remains ends in a stop.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExchangeRollback,
    ::testing::Values(
        RollbackRow{"ServerSwitchWithTheSameRulesStops", noChange, false, ProtectionMode::off,
                    [](Preferences& p) { p.selected = testing::endpoint("b.example").id(); }, "stop"},
        RollbackRow{"NetworksChangedAppliesTheSavedPlan", noChange, false, ProtectionMode::off,
                    [](Preferences& p) { p.localNetworks->front().cidr = "10.20.0.0/16"; }, "apply",
                    [](const Action& action) {
                        // std::get throws on any other kind of action, so a wrong rollback fails
                        // the row here.
                        const auto& plan = std::get<Action::Apply>(action.value).plan;
                        EXPECT_EQ(plan.endpoint.host, "a.example");
                        EXPECT_EQ(plan.localNetworks, (std::vector<std::string>{"192.168.50.0/24"}));
                        EXPECT_TRUE(plan.gatewayKey);
                        EXPECT_TRUE(plan.auto_);
                    }},
        RollbackRow{"NetworksChangedWithTheSavedServerGoneStops",
                    [](Preferences& p) { p.selected = std::string(24, 'f'); }, false, ProtectionMode::off,
                    [](Preferences& p) { p.localNetworks = std::nullopt; }, "stop"},
        RollbackRow{"ProtectWhileArmedProtectsWithTheSavedPolicy", noChange, true, ProtectionMode::strict,
                    [](Preferences& p) { p.localNetworks->front().cidr = "10.20.0.0/16"; }, "protect",
                    [](const Action& action) {
                        const auto& policy = std::get<Action::Protect>(action.value).policy;
                        // A protect may come without a policy, so its presence is checked before
                        // the mode and networks are read.
                        ASSERT_TRUE(policy);
                        EXPECT_EQ(policy->mode, ProtectionMode::strict);
                        EXPECT_EQ(policy->networks, (std::vector<std::string>{"192.168.50.0/24"}));
                    }},
        RollbackRow{"ProtectWithAProxyPlanFallsToTheOtherRows", [](Preferences& p) { p.proxy = true; }, true,
                    ProtectionMode::strict, [](Preferences& p) { p.proxy = false; }, "stop"},
        RollbackRow{"ProtectWhileOffFallsToTheOtherRows", noChange, true, ProtectionMode::off,
                    [](Preferences& p) { p.trafficRules = std::vector<TrafficRule>{}; }, "apply"}),
    [](const auto& info) { return info.param.name; });

// After a disarm there is no rollback, since going back would arm protection again or restart what
// the user has just turned off. The new state stands, while the preferences keep the protected
// list because they could not be saved.
TEST_F(Exchange, AFailedSaveAfterDisarmSendsNoRollback) {
    Preferences p = subscribed();
    p.protectedServers = std::vector<Endpoint>{endpoint("a.example")};
    storePreferences(p);
    make();
    startWith(snapshot(3, Mode::vpn, ProtectionMode::strict));
    client->setPage(Client::Page::protection);
    Preferences next = client->preferences();
    next.protectedServers.reset();
    store.failWrites = true;
    command(Action{Action::StopAndDisarm{}}, next, snapshot(4, Mode::stopped));
    settle();
    processFor(20ms);
    EXPECT_EQ(lastAction(), "stopAndDisarm");
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    // The stop worked, but the command as a whole did not, so the usual return to the main page
    // does not happen.
    EXPECT_EQ(client->page(), Client::Page::protection);
    EXPECT_EQ(client->state(), snapshot(4, Mode::stopped));
    EXPECT_TRUE(client->preferences().protectedServers);
}

// Two failures follow each other: the save, then the rollback. The later one is shown, because an
// unreachable service now matters more than the unsaved preferences.
TEST_F(Exchange, AFailedRollbackLeavesTheServiceMessage) {
    storePreferences(subscribed());
    make();
    startWith(snapshot(3, Mode::vpn));
    Preferences next = client->preferences();
    // Only the chosen server changes, so any rollback is a simple one; the test is about that
    // request failing.
    next.selected = endpoint("b.example").id();
    store.failWrites = true;
    command(Action{Action::Check{}}, next, snapshot(4, Mode::vpn));
    ASSERT_TRUE(link.waitForCall());
    link.fail();
    settle();
    EXPECT_EQ(client->state().mode, Mode::unavailable);
    EXPECT_EQ(client->problem(), message(Failure::service));
}

// A reply over a new connection can come from a restarted service whose revisions began anew.
TEST_F(Exchange, ARestartedServicesLowerRevisionIsTakenThroughTheUnavailableState) {
    make();
    startWith(snapshot(40, Mode::vpn));
    std::vector<Mode> modes;
    QObject::connect(client.get(), &Client::stateChanged, [&] { modes.push_back(client->state().mode); });
    // The number tells the client that the next reply comes over another connection than the
    // earlier ones.
    link.connection = 2;
    readWith(snapshot(1, Mode::stopped));
    EXPECT_EQ(client->state(), snapshot(1, Mode::stopped));
    // Both steps are announced, so an observer sees the break and not a jump from vpn to stopped.
    EXPECT_EQ(modes, (std::vector<Mode>{Mode::unavailable, Mode::stopped}));
    EXPECT_EQ(lines(Level::error), std::vector<std::string>{"Service unavailable"});
    EXPECT_EQ(lines(Level::notice).back(), "Service: mode=stopped gateway=false work=none reason=-");
    EXPECT_FALSE(client->problem());

    // The same connection keeps the revision rule.
    readWith(snapshot(0, Mode::vpn));
    EXPECT_EQ(client->state(), snapshot(1, Mode::stopped));
}

// The service was healthy and the link only opened a new connection to it: no restart is made up.
struct NewConnectionRow {
    std::string name;
    Snapshot reply;
    bool confirming;  // the disconnect choice after the reply (a new revision closes it)
    friend void PrintTo(const NewConnectionRow& row, std::ostream* out) { *out << row.name; }
};

class ExchangeNewConnection : public Exchange, public ::testing::WithParamInterface<NewConnectionRow> {};

// A new connection alone is no proof of a restart; a lower revision is needed as well. With 40 or
// 41 after 40 the reply is taken directly, with no unavailable state between and no error line.
TEST_P(ExchangeNewConnection, AReplyOfTheSameServiceIsNoRestart) {
    make();
    startWith(snapshot(40, Mode::vpn));
    // An invented restart would show here, because passing through the unavailable state would
    // replace this message and close the choice opened next.
    client->setProblem(Failure::protection);
    client->power();
    ASSERT_TRUE(client->confirming());
    std::vector<Mode> modes;
    QObject::connect(client.get(), &Client::stateChanged, [&] { modes.push_back(client->state().mode); });

    link.connection = 2;
    readWith(GetParam().reply);
    EXPECT_EQ(client->state(), GetParam().reply);
    EXPECT_EQ(std::count(modes.begin(), modes.end(), Mode::unavailable), 0);
    EXPECT_TRUE(lines(Level::error).empty());
    EXPECT_EQ(client->problem(), message(Failure::protection));
    // The ordinary rule still applies: the same revision and mode leave the choice open, and
    // revision 41 closes it.
    EXPECT_EQ(client->confirming(), GetParam().confirming);
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeNewConnection,
                         ::testing::Values(NewConnectionRow{"SameState", snapshot(40, Mode::vpn), true},
                                           NewConnectionRow{"NewerRevision", snapshot(41, Mode::vpn), false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor
