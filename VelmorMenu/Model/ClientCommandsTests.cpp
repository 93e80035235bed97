// The user's commands: what each hands to the gate (activity, action, preferences to keep), when
// each does nothing, the subscription load and the clipboard.

#include "Model/Client.h"

#include <gtest/gtest.h>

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
using testing::subscriptionLink;

// These repeat, character for character, the literals kept private to ClientCommands.cpp. A
// reworded message there fails the rows below until it is changed here too.
const std::string pasteHint = "Скопируйте HTTPS-ссылку на подписку и повторите.";
const std::string proxyRefusal = "Чтобы включить прокси, сначала выключите Kill Switch.";
const std::string fullMacHint = "Выберите «Весь компьютер» и личное подключение.";

// One scenario for the Commands test. Rows are filled by position, so a new field belongs at the
// end with a default. The last two fields may be left out, and a row that needs only confirming
// passes {} for problem to reach it.
struct CommandRow {
    std::string name;
    Snapshot state;                              // what the service reports when the command comes
    // Applied on top of subscribed() before the client is made, so the client reads these values
    // at its start.
    std::function<void(Preferences&)> stored;    // changes to the stored preferences
    std::function<void(Client&)> command;
    // Also picks the half of the test that runs: with a value the row expects a request and
    // answers it, without one it expects silence from the gate.
    std::optional<std::string> action;           // none: nothing is sent
    // Not read when action is empty; the test then requires that the client is not busy at all.
    std::optional<Client::Activity> activity;    // shown while it runs
    // The preferences held once the service accepted it (or at once, when nothing is sent).
    std::function<void(Preferences&, const std::vector<Endpoint>&)> kept;
    // Compared as an optional, so a row that leaves it out demands that no problem is shown.
    std::optional<std::string> problem = std::nullopt;
    bool confirming = false;
};

// The test calls stored and kept without checking them, and an empty std::function throws when
// called, so rows with nothing to change pass these two functions.
void nothing(Preferences&) {}
void unchanged(Preferences&, const std::vector<Endpoint>&) {}

// Revision 5 is newer than the 1 the tests start with, and the test expects it back in the
// request. An empty server leaves serverID as snapshot() set it.
Snapshot running(Mode mode, ProtectionMode protection = ProtectionMode::off, const std::string& server = "") {
    Snapshot s = snapshot(5, mode, protection);
    if (!server.empty()) s.serverID = server;
    return s;
}

// The rows rely on a being the server that subscribed() selects and b being another one in the
// downloaded list: choosing a must do nothing, choosing b must change the selection.
const Endpoint a = endpoint("a.example");
const Endpoint b = endpoint("b.example");

// Shared by the Power, Choose, Update, Protection, Stop and Retry groups. A new command needs only
// another group of rows, not another test body.
class Commands : public ClientHarness, public ::testing::WithParamInterface<CommandRow> {};

// Stores the row's preferences, starts the client so that it loads its servers, and only then
// reports the row's state. The order matters, because a load is refused while connected, paused,
// in gateway mode or armed.
TEST_P(Commands, HandTheGateTheirActivityActionAndPreferencesOrDoNothing) {
    const CommandRow& row = GetParam();
    Preferences p = subscribed();
    row.stored(p);
    storePreferences(p);
    make();
    startWith(snapshot(1));
    // Without servers no plan can be made, and many rows that expect nothing to happen would pass
    // for the wrong reason.
    ASSERT_EQ(client->servers().size(), 2u);
    readWith(row.state);
    // Taken after the load and the read, both of which may alter preferences, so that only the
    // command's own changes are compared.
    const Preferences before = client->preferences();
    // The start has already made calls, so requests are judged by growth from this count and not
    // by an absolute number.
    const std::size_t sent = link.sent.size();

    row.command(*client);
    Preferences expected = before;
    // The loaded list is passed in because arming stores exactly that list as protectedServers.
    row.kept(expected, client->servers());

    if (!row.action) {
        // Runs the event loop for a while, so that a request sent late or from a queued call would
        // still be caught.
        processFor(20ms);
        EXPECT_EQ(link.sent.size(), sent);
        EXPECT_FALSE(client->busy());
        // Compared with expected and not with before: choosing a server while stopped and unarmed
        // sends nothing, yet does change the preferences.
        EXPECT_EQ(client->preferences(), expected);
        EXPECT_EQ(client->problem(), row.problem);
        EXPECT_EQ(client->confirming(), row.confirming);
        return;
    }
    // Checked before the event loop runs, so the activity has to be set by the command itself and
    // not by the reply.
    EXPECT_EQ(client->busy(), row.activity);
    // The request may leave only once the event loop turns, hence the wait. An assertion stops the
    // test here, since the lines below read the last request.
    ASSERT_TRUE(processUntil([&] { return link.sent.size() > sent; }));
    EXPECT_EQ(lastAction(), *row.action);
    // The request names the revision of the state it was based on, the 5 set by running().
    EXPECT_EQ(link.sent.back().revision, 5u);
    Snapshot reply = row.state;
    // The reply is the row's own state under the next revision, 6. It counts as acceptance without
    // any change of mode, so the rows check what is sent and kept, not the effect on the
    // connection.
    reply.revision = 6;
    link.answer(reply);
    settle();
    // Preferences handed to the gate are kept once the service has accepted, so this comparison
    // has to come after the answer has settled.
    EXPECT_EQ(client->preferences(), expected);
    EXPECT_EQ(client->problem(), row.problem);
    EXPECT_EQ(client->confirming(), row.confirming);
}

// Names a as the server in use in the connected rows, matching the stored selection.
std::string idA() { return a.id(); }

// One button, three outcomes: stopped with a usable selection connects, connected or paused only
// opens the question that stop() later requires, and the rest stay silent. A missing or unknown
// selection shows no problem either.
INSTANTIATE_TEST_SUITE_P(
    Power, Commands,
    ::testing::Values(
        CommandRow{"ConnectsTheSelectedServer", running(Mode::stopped), nothing, [](Client& c) { c.power(); },
                   "apply", Client::Activity{"Подключаемся…", "VPN", {}}, unchanged},
        CommandRow{"ConnectsTheProxy", running(Mode::stopped), [](Preferences& p) { p.proxy = true; },
                   [](Client& c) { c.power(); }, "apply", Client::Activity{"Подключаемся…", "Прокси", {}}, unchanged},
        CommandRow{"WithoutASelectionDoesNothing", running(Mode::stopped), [](Preferences& p) { p.selected.reset(); },
                   [](Client& c) { c.power(); }, {}, {}, unchanged},
        CommandRow{"WithAnUnknownSelectionDoesNothing", running(Mode::stopped),
                   [](Preferences& p) { p.selected = std::string(24, 'f'); }, [](Client& c) { c.power(); }, {}, {},
                   unchanged},
        CommandRow{"InGatewayModeDoesNothing", running(Mode::gateway), nothing, [](Client& c) { c.power(); }, {}, {},
                   unchanged},
        CommandRow{"WhileConnectedAsksHowToDisconnect", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.power(); }, {}, {}, unchanged, {}, true},
        CommandRow{"WhilePausedAsksHowToDisconnect", running(Mode::paused), nothing, [](Client& c) { c.power(); }, {},
                   {}, unchanged, {}, true}),
    [](const auto& info) { return info.param.name; });

// The first three rows follow the three ways out of update(): save at once, apply, or protect. The
// paused and gateway rows depend on the check in choose() itself, because update() treats those
// modes as connected and would send an apply.
INSTANTIATE_TEST_SUITE_P(
    Choose, Commands,
    ::testing::Values(
        CommandRow{"WhileStoppedOnlySaves", running(Mode::stopped), nothing, [](Client& c) { c.choose(b); }, {}, {},
                   [](Preferences& p, const auto&) { p.selected = b.id(); }},
        CommandRow{"WhileConnectedRestarts", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.choose(b); }, "apply", Client::Activity{"Меняем сервер…", b.name, {}},
                   [](Preferences& p, const auto&) { p.selected = b.id(); }},
        CommandRow{"WhileArmedMovesTheKillSwitch", running(Mode::stopped, ProtectionMode::strict), nothing,
                   [](Client& c) { c.choose(b); }, "protect", Client::Activity{"Меняем сервер…", b.name, {}},
                   [](Preferences& p, const auto&) { p.selected = b.id(); }},
        CommandRow{"TheSelectedServerDoesNothing", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.choose(a); }, {}, {}, unchanged},
        CommandRow{"WhilePausedDoesNothing", running(Mode::paused), nothing, [](Client& c) { c.choose(b); }, {}, {},
                   unchanged},
        CommandRow{"InGatewayModeDoesNothing", running(Mode::gateway), nothing, [](Client& c) { c.choose(b); }, {},
                   {}, unchanged}),
    [](const auto& info) { return info.param.name; });

// Takes a copy on purpose: update() compares its argument with the held preferences and returns at
// once when they are equal.
Preferences withProxy(Preferences p) {
    p.proxy = true;
    return p;
}

// No activity is passed, so update() picks the text. A changed proxy flag names the new mode. Any
// other change shows the network check, with the target taken from auto_: true gives Gateway,
// false gives Velmor Connect.
INSTANTIATE_TEST_SUITE_P(
    Update, Commands,
    ::testing::Values(
        CommandRow{"ModeChangeWhileConnected", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.update(withProxy(c.preferences())); }, "apply",
                   Client::Activity{"Меняем режим…", "Только прокси", {}},
                   [](Preferences& p, const auto&) { p.proxy = true; }},
        CommandRow{"BackToTheWholeMachine", running(Mode::proxy, ProtectionMode::off, idA()),
                   [](Preferences& p) { p.proxy = true; },
                   [](Client& c) {
                       Preferences next = c.preferences();
                       next.proxy = false;
                       c.update(next);
                   },
                   "apply", Client::Activity{"Меняем режим…", "Весь компьютер", {}},
                   [](Preferences& p, const auto&) { p.proxy = false; }},
        CommandRow{"GatewayFlagWhileConnected", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) {
                       Preferences next = c.preferences();
                       next.auto_ = false;
                       c.update(next);
                   },
                   "apply", Client::Activity{"Проверяем сеть…", "Velmor Connect", {}},
                   [](Preferences& p, const auto&) { p.auto_ = false; }},
        CommandRow{"RulesWhileArmedAndStopped", running(Mode::stopped, ProtectionMode::smart), nothing,
                   [](Client& c) {
                       Preferences next = c.preferences();
                       // An empty list is not the same as no list. The optional now holds a value,
                       // so the preferences differ and the update goes ahead.
                       next.trafficRules = std::vector<TrafficRule>{};
                       c.update(next);
                   },
                   "protect", Client::Activity{"Проверяем сеть…", "Gateway", {}},
                   [](Preferences& p, const auto&) { p.trafficRules = std::vector<TrafficRule>{}; }},
        CommandRow{"ProxyWhileArmedIsRefused", running(Mode::stopped, ProtectionMode::smart), nothing,
                   [](Client& c) { c.update(withProxy(c.preferences())); }, {}, {}, unchanged, proxyRefusal},
        CommandRow{"ArmedWithoutAPlanShowsTheProtectionMessage", running(Mode::stopped, ProtectionMode::strict),
                   nothing,
                   [](Client& c) {
                       Preferences next = c.preferences();
                       // Twenty-four f characters match no loaded server, so there is no plan.
                       // While armed this must be reported, because the kill switch could not
                       // follow the new selection.
                       next.selected = std::string(24, 'f');
                       c.update(next);
                   },
                   {}, {}, unchanged, message(Failure::protection)},
        CommandRow{"ConnectedWithTheServerGoneDoesNothing", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) {
                       Preferences next = c.preferences();
                       // The same unknown id as in the armed case, but while connected update()
                       // returns without a message and the old selection stays.
                       next.selected = std::string(24, 'f');
                       c.update(next);
                   },
                   {}, {}, unchanged},
        CommandRow{"NoChangeDoesNothing", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.update(c.preferences()); }, {}, {}, unchanged}),
    [](const auto& info) { return info.param.name; });

// The title depends on whether a connection is active, the target is the same in each row that
// sends. One hint answers three different obstacles: proxy mode, gateway mode and no server to
// plan for. When the service is unavailable even switching off is ignored, without a hint.
INSTANTIATE_TEST_SUITE_P(
    Protection, Commands,
    ::testing::Values(
        // Arming stores the server list before the request; the gate is given nothing to keep.
        CommandRow{"ArmWhileStopped", running(Mode::stopped), nothing,
                   [](Client& c) { c.setProtection(ProtectionMode::smart); }, "protect",
                   Client::Activity{"Меняем защиту…", "Kill Switch", ProtectionMode::smart},
                   [](Preferences& p, const auto& servers) { p.protectedServers = servers; }},
        CommandRow{"ArmWhileConnected", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.setProtection(ProtectionMode::strict); }, "protect",
                   Client::Activity{"Переподключаем VPN…", "Kill Switch", ProtectionMode::strict},
                   [](Preferences& p, const auto& servers) { p.protectedServers = servers; }},
        CommandRow{"DisarmDropsTheStoredServers", running(Mode::vpn, ProtectionMode::strict, idA()),
                   [](Preferences& p) { p.protectedServers = std::vector<Endpoint>{a, b}; },
                   [](Client& c) {
                       // setProtection(off) closes this question itself but does not require it to
                       // be open, unlike stop(), which returns at once unless its own question is.
                       c.setConfirmDisable(true);
                       c.setProtection(ProtectionMode::off);
                   },
                   "protect", Client::Activity{"Переподключаем VPN…", "Kill Switch", ProtectionMode::off},
                   [](Preferences& p, const auto&) { p.protectedServers.reset(); }},
        CommandRow{"ProxyModeGetsTheHint", running(Mode::stopped), [](Preferences& p) { p.proxy = true; },
                   [](Client& c) { c.setProtection(ProtectionMode::smart); }, {}, {}, unchanged, fullMacHint},
        CommandRow{"GatewayModeGetsTheHint", running(Mode::gateway), nothing,
                   [](Client& c) { c.setProtection(ProtectionMode::smart); }, {}, {}, unchanged, fullMacHint},
        CommandRow{"NoSelectedServerGetsTheHint", running(Mode::stopped), [](Preferences& p) { p.selected.reset(); },
                   [](Client& c) { c.setProtection(ProtectionMode::strict); }, {}, {}, unchanged, fullMacHint},
        CommandRow{"UnavailableDoesNothing", running(Mode::unavailable), nothing,
                   [](Client& c) { c.setProtection(ProtectionMode::off); }, {}, {}, unchanged}),
    [](const auto& info) { return info.param.name; });

// stop() needs its question open and a connection that is active or paused. The rows also fix the
// order of its checks, which shows in whether the question is still open afterwards.
INSTANTIATE_TEST_SUITE_P(
    Stop, Commands,
    ::testing::Values(
        CommandRow{"KeepsTheKillSwitch", running(Mode::vpn, ProtectionMode::strict, idA()),
                   [](Preferences& p) { p.protectedServers = std::vector<Endpoint>{a, b}; },
                   [](Client& c) {
                       // Stands in for the press of power() that opens the question. Without it
                       // stop() returns at once, as the row WithoutTheQuestionDoesNothing shows.
                       c.setConfirming(true);
                       c.stop(false);
                   },
                   "stop", Client::Activity{"Отключаемся…", "VPN", {}}, unchanged},
        CommandRow{"TheProxy", running(Mode::proxy, ProtectionMode::off, idA()), [](Preferences& p) { p.proxy = true; },
                   [](Client& c) {
                       c.setConfirming(true);
                       c.stop(false);
                   },
                   "stop", Client::Activity{"Отключаемся…", "Прокси", {}}, unchanged},
        CommandRow{"AndDisarm", running(Mode::paused, ProtectionMode::smart),
                   [](Preferences& p) { p.protectedServers = std::vector<Endpoint>{a, b}; },
                   [](Client& c) {
                       // Paused is let through by a separate condition next to active(), so a
                       // paused connection can be stopped and disarmed in one request.
                       c.setConfirming(true);
                       c.stop(true);
                   },
                   "stopAndDisarm", Client::Activity{"Отключаемся…", "VPN и Kill Switch", {}},
                   [](Preferences& p, const auto&) { p.protectedServers.reset(); }},
        CommandRow{"DisarmWithProtectionOffOnlyClosesTheQuestion", running(Mode::vpn, ProtectionMode::off, idA()),
                   nothing,
                   [](Client& c) {
                       // The question is closed before the protection is looked at, so it ends
                       // closed although nothing is sent.
                       c.setConfirming(true);
                       c.stop(true);
                   },
                   {}, {}, unchanged},
        CommandRow{"WithoutTheQuestionDoesNothing", running(Mode::vpn, ProtectionMode::off, idA()), nothing,
                   [](Client& c) { c.stop(false); }, {}, {}, unchanged},
        CommandRow{"WhileStoppedDoesNothing", running(Mode::stopped), nothing,
                   [](Client& c) {
                       // Here the mode is checked before the question is closed, so the question
                       // stays open and the row expects confirming to be true.
                       c.setConfirming(true);
                       c.stop(false);
                   },
                   {}, {}, unchanged, {}, true}),
    [](const auto& info) { return info.param.name; });

// With servers loaded, retry() asks the service to check, whatever the mode. The branch for an
// empty list is tested in CommandDetails, since this test requires two servers.
INSTANTIATE_TEST_SUITE_P(Retry, Commands,
                         ::testing::Values(CommandRow{"ChecksWhenThereAreServers", running(Mode::paused), nothing,
                                                      [](Client& c) { c.retry(); }, "check",
                                                      Client::Activity{"Проверяем сеть…", "", {}}, unchanged}),
                         [](const auto& info) { return info.param.name; });

// Cases that do not fit a row: a store that fails, a look inside the policy, several commands in
// turn, or a second client.
class CommandDetails : public ClientHarness {};

TEST_F(CommandDetails, ArmingWhoseSaveFailsShowsTheKeychainMessageAndSendsNothing) {
    storePreferences(subscribed());
    make();
    startWith(snapshot(1));
    // Set after the start, so that only the save made by the command fails.
    store.failWrites = true;
    const std::size_t sent = link.sent.size();
    client->setProtection(ProtectionMode::smart);
    processFor(20ms);
    EXPECT_EQ(link.sent.size(), sent);
    // The refused mode is remembered apart from the real protection state, which has not changed.
    EXPECT_EQ(client->rejectedProtection(), ProtectionMode::smart);
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    // The new list is adopted only after a successful save, so memory and store still agree.
    EXPECT_FALSE(client->preferences().protectedServers);
}

TEST_F(CommandDetails, APlainSaveThatFailsKeepsThePreferences) {
    storePreferences(subscribed());
    make();
    startWith(snapshot(1));
    store.failWrites = true;
    // Stopped and unarmed, choose() saves within the call itself, so the results can be checked
    // without running the event loop.
    client->choose(endpoint("b.example"));
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_EQ(client->preferences(), subscribed());
}

TEST_F(CommandDetails, TheArmedPolicyCarriesTheChosenModeAndTheServersLocalNetworks) {
    Preferences p = subscribed();
    p.localNetworks = std::vector<LocalNetwork>{{"Дом", "192.168.7.0/24", true, {subscriptionServers.front().id()}},
                                                {"Дача", "10.9.0.0/16", true, {subscriptionServers.back().id()}}};
    storePreferences(p);
    make();
    startWith(snapshot(1));
    client->setProtection(ProtectionMode::strict);
    ASSERT_TRUE(link.waitForCall());
    const auto* protect = std::get_if<Action::Protect>(&link.sent.back().action.value);
    // Two things are ruled out: another kind of action, for which get_if gives null, and a protect
    // action without a policy, which is the form that disarms.
    ASSERT_TRUE(protect && protect->policy);
    EXPECT_EQ(protect->policy->mode, ProtectionMode::strict);
    EXPECT_EQ(protect->policy->networks, std::vector<std::string>{"192.168.7.0/24"});
}

TEST_F(CommandDetails, CommandsWhileOneIsInFlightDoNothing) {
    storePreferences(subscribed());
    make();
    startWith(snapshot(1));
    client->power();
    // The call is left unanswered on purpose, which keeps the client busy for the commands that
    // follow.
    ASSERT_TRUE(link.waitForCall());
    const auto busy = client->busy();
    const auto held = client->preferences();
    client->choose(endpoint("b.example"));
    client->setProtection(ProtectionMode::smart);
    client->update(withProxy(client->preferences()));
    processFor(20ms);
    // Three is the count with the connect included. A fourth request would mean that one of the
    // later commands got past the busy check.
    EXPECT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(client->busy(), busy);
    EXPECT_EQ(client->preferences(), held);
    // The busy check comes first in these commands, so they are dropped without a message.
    EXPECT_FALSE(client->problem());
}

TEST_F(CommandDetails, RetryWithoutServersLoadsTheSubscriptionInstead) {
    storePreferences(subscribed());
    // Set before the client is made, so the download at start fails: the server list stays empty
    // while the link remains stored. That pair is what sends retry() to the subscription.
    subscriptionError = std::make_exception_ptr(Failure::fetch);
    make();
    startWith(snapshot(1));
    ASSERT_TRUE(client->servers().empty());
    subscriptionError = nullptr;
    const std::size_t sent = link.sent.size();
    client->retry();
    ASSERT_TRUE(processUntil([&] { return client->servers().size() == 2; }));
    // The failed download at the start plus the one from retry().
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(link.sent.size(), sent);
}

TEST_F(CommandDetails, ToggleTimeFlipsAndRemembersTheFormat) {
    make();
    startWith(snapshot(1));
    EXPECT_FALSE(client->words());
    client->toggleTime();
    EXPECT_TRUE(client->words());
    // Builds a second client over the same settings, so the format must come from what
    // toggleTime() wrote and not from memory.
    make();
    startWith(snapshot(1));
    EXPECT_TRUE(client->words());
    client->toggleTime();
    EXPECT_FALSE(defaults.value("words").toBool());
}

// --- Subscription loading -------------------------------------------------------------------

struct LoadFailureRow {
    std::string name;
    // An exception_ptr lets one field carry both a Failure and an ordinary standard exception.
    std::exception_ptr error;
    std::string problem;
};

class SubscriptionLoadFailure : public ClientHarness, public ::testing::WithParamInterface<LoadFailureRow> {};

TEST_P(SubscriptionLoadFailure, ShowsItsMessageAndKeepsServersAndPreferences) {
    Preferences p = subscribed();
    storePreferences(p);
    make();
    startWith(snapshot(1));
    // Set only after the start has loaded two servers, so there is a list that the failing load
    // could wrongly clear.
    subscriptionError = GetParam().error;
    bool done = false;
    client->load("https://other.example/s/0123456789abcdef", [&] { done = true; });
    // Busy is set within the call, and the target is only the host of the link, not its path.
    EXPECT_EQ(client->busy(), (Client::Activity{"Загружаем подписку…", "other.example", {}}));
    // The callback has to run after a failure too, otherwise this wait runs out.
    ASSERT_TRUE(processUntil([&] { return done; }));
    EXPECT_EQ(client->problem(), GetParam().problem);
    EXPECT_EQ(client->servers().size(), 2u);
    EXPECT_EQ(client->preferences(), p);
    EXPECT_FALSE(client->busy());
}

// The last row throws something that is not a Failure. It is shown as a fetch failure, and its own
// text does not reach the user.
INSTANTIATE_TEST_SUITE_P(
    Failures, SubscriptionLoadFailure,
    ::testing::Values(LoadFailureRow{"Invalid", std::make_exception_ptr(Failure::invalid), message(Failure::invalid)},
                      LoadFailureRow{"Expired", std::make_exception_ptr(Failure::expired), message(Failure::expired)},
                      LoadFailureRow{"Fetch", std::make_exception_ptr(Failure::fetch), message(Failure::fetch)},
                      LoadFailureRow{"Transport", std::make_exception_ptr(std::runtime_error("reset by peer")),
                                     message(Failure::fetch)}),
    [](const auto& info) { return info.param.name; });

class SubscriptionLoad : public ClientHarness {};

TEST_F(SubscriptionLoad, TheSameLinkKeepsSelectionAndLocalNetworksAnotherDropsThem) {
    Preferences p = subscribed();
    p.trafficRules = std::vector<TrafficRule>{TrafficRule::fromJson(
        json::parse(R"({"type":"domain_suffix","value":"example.org","action":"direct"})"))};
    p.localNetworks = std::vector<LocalNetwork>{{"Дом", "192.168.7.0/24", true, {subscriptionServers.front().id()}}};
    // An empty but present list, so that its removal by the load can be seen.
    p.protectedServers = std::vector<Endpoint>{};
    storePreferences(p);
    make();
    startWith(snapshot(1));
    // No command was given: the start alone downloads the stored link.
    EXPECT_EQ(downloadedLink, subscriptionLink);
    EXPECT_EQ(downloadedHardware, "00112233aabbccdd");
    EXPECT_EQ(client->preferences().selected, p.selected);
    EXPECT_EQ(client->preferences().localNetworks, p.localNetworks);
    EXPECT_FALSE(client->preferences().protectedServers);  // loaded while protection is off

    // Leaves the main page first, so that the return to it after the load can be observed.
    client->setPage(Client::Page::settings);
    bool done = false;
    client->load("https://other.example/s/0123456789abcdef", [&] { done = true; });
    ASSERT_TRUE(processUntil([&] { return done; }));
    EXPECT_EQ(client->preferences().subscription, "https://other.example/s/0123456789abcdef");
    // The selection and the local networks refer to servers by id, and those ids belong to the old
    // subscription. Traffic rules refer to no server, so they survive the change of link.
    EXPECT_FALSE(client->preferences().selected);
    EXPECT_FALSE(client->preferences().localNetworks);
    EXPECT_EQ(client->preferences().trafficRules, p.trafficRules);
    EXPECT_EQ(client->page(), Client::Page::main);
    // What is stored must equal what is held, so the next start sees the same preferences.
    EXPECT_EQ(store.document, client->preferences().encode());
}

TEST_F(SubscriptionLoad, ASelectionMissingFromTheNewListIsDropped) {
    storePreferences(subscribed());
    // Replaces the list before the start. The link is unchanged, so the selection is dropped only
    // because its server is no longer listed.
    subscriptionServers = {endpoint("c.example")};
    make();
    startWith(snapshot(1));
    EXPECT_EQ(client->servers().size(), 1u);
    EXPECT_FALSE(client->preferences().selected);
    EXPECT_FALSE(client->selected());
}

// Nothing is stored beforehand, so both the list and the link start empty. A failed save must
// leave both that way, not servers in memory without the link they came from.
TEST_F(SubscriptionLoad, ASaveThatFailsKeepsTheOldServers) {
    make();
    startWith(snapshot(1));
    store.failWrites = true;
    bool done = false;
    client->load(subscriptionLink, [&] { done = true; });
    ASSERT_TRUE(processUntil([&] { return done; }));
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_TRUE(client->servers().empty());
    EXPECT_FALSE(client->preferences().subscription);
}

struct LoadGuardRow {
    std::string name;
    Snapshot state;
};

class SubscriptionLoadGuard : public ClientHarness, public ::testing::WithParamInterface<LoadGuardRow> {};

TEST_P(SubscriptionLoadGuard, DoesNotDownload) {
    make();
    startWith(snapshot(1));
    readWith(GetParam().state);
    bool done = false;
    client->load(subscriptionLink, [&] { done = true; });
    // Checked before the event loop runs: a refused load calls back within the call, so a caller
    // waiting for it is not left hanging.
    EXPECT_TRUE(done);
    processFor(20ms);
    // Zero also covers the start, which has no stored link to download here.
    EXPECT_EQ(downloads, 0);
    EXPECT_FALSE(client->busy());
}

// Any connection, a pause, gateway mode or an armed kill switch blocks the load. The last row is
// stopped, so there the protection alone is the reason.
INSTANTIATE_TEST_SUITE_P(Guards, SubscriptionLoadGuard,
                         ::testing::Values(LoadGuardRow{"Vpn", snapshot(2, Mode::vpn)},
                                           LoadGuardRow{"Proxy", snapshot(2, Mode::proxy)},
                                           LoadGuardRow{"Paused", snapshot(2, Mode::paused)},
                                           LoadGuardRow{"Gateway", snapshot(2, Mode::gateway)},
                                           LoadGuardRow{"Armed", snapshot(2, Mode::stopped, ProtectionMode::strict)}),
                         [](const auto& info) { return info.param.name; });

// --- The clipboard --------------------------------------------------------------------------

struct PasteRow {
    std::string name;
    std::optional<std::string> clipboard;
    // The text expected after trimming, which is both downloaded and stored.
    std::optional<std::string> loaded;  // the link loaded; none: the paste hint
};

class Paste : public ClientHarness, public ::testing::WithParamInterface<PasteRow> {};

TEST_P(Paste, LoadsAnHttpsLinkWithAHostOrShowsTheHint) {
    make();
    startWith(snapshot(1));
    clipboard.content = GetParam().clipboard;
    client->paste();
    if (!GetParam().loaded) {
        // An accepted link is loaded through a queued call, so the event loop must run before zero
        // downloads proves anything.
        processFor(20ms);
        EXPECT_EQ(client->problem(), pasteHint);
        EXPECT_EQ(downloads, 0);
        return;
    }
    ASSERT_TRUE(processUntil([&] { return !client->servers().empty(); }));
    EXPECT_EQ(downloadedLink, *GetParam().loaded);
    EXPECT_EQ(client->preferences().subscription, *GetParam().loaded);
    EXPECT_FALSE(client->problem());
}

// The refused rows fail at different checks. Blank trims to nothing and lacks the https: prefix,
// as does plain http. The upper-case scheme fails because the prefix is compared as typed, though
// QUrl would lower it. Three slashes leave the host empty, and a space in the host makes the URL
// invalid in strict mode.
INSTANTIATE_TEST_SUITE_P(
    Texts, Paste,
    ::testing::Values(PasteRow{"Plain", "https://sub.example/p/abc", "https://sub.example/p/abc"},
                      PasteRow{"SpacesAndNewline", "  https://sub.example/p/abc\n", "https://sub.example/p/abc"},
                      PasteRow{"TabsAndCarriageReturn", "\thttps://sub.example/p/abc\r\n", "https://sub.example/p/abc"},
                      PasteRow{"Empty", std::nullopt, std::nullopt},
                      PasteRow{"Blank", " \n", std::nullopt},
                      PasteRow{"PlainHttp", "http://sub.example/p/abc", std::nullopt},
                      PasteRow{"UpperCaseScheme", "HTTPS://sub.example/p/abc", std::nullopt},
                      PasteRow{"NoHost", "https:///p/abc", std::nullopt},
                      PasteRow{"NotALink", "подписка", std::nullopt},
                      PasteRow{"SpaceInside", "https://sub example/p", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Uses the fixture without a parameter, so GetParam() must not be called here.
TEST_F(Paste, DoesNotClearAnEarlierProblemItself) {
    make();
    startWith(snapshot(1));
    readFailing();
    subscriptionError = std::make_exception_ptr(Failure::expired);
    clipboard.content = "https://sub.example/p/abc";
    client->paste();
    // Read straight after paste(), before the queued load has had a turn. The service message left
    // by the failed read must still be there; had the load already run and failed, the expired
    // message would be expected in its place.
    EXPECT_EQ(client->problem(), message(Failure::service));
}

}  // namespace
}  // namespace velmor
