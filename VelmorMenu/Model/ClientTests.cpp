/*
 * Drives the client against a fake link, store and log, with each service reply given by hand, to
 * pin down how it starts, polls, admits commands and deals with a store it cannot read or decode.
 * Most tests set up the store first, then build the client, answer its start-up read and count the
 * requests sent from there on. That order matters, because start-up is where the preferences are
 * first read and where the first revision comes from. The later store tests share one idea:
 * preferences built on defaults must not overwrite what the store still holds.
 */
#include "Model/Client.h"

#include <QMetaProperty>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/ClientHarness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::FakeLink;
using testing::endpoint;
using testing::processFor;
using testing::processUntil;
using testing::snapshot;
using Level = ApplicationLog::Level;

// The start sequence under test is: preferences, first read, subscription, second read, launch
// line, and then the connect if one was asked for.
class ClientStart : public ClientHarness {};

// Stops the start between its steps by holding back replies, so the order can be checked and not
// just the final result.
TEST_F(ClientStart, ReadsPreferencesStateAndSubscriptionThenLogsTheLaunch) {
    storePreferences(subscribed());
    defaults.setValue("words", true);
    make();
    // Building the client reads nothing yet. Readiness and the stored values appear inside start
    // itself, before the service has answered.
    EXPECT_FALSE(client->ready());
    bool started = false;
    client->start(false, [&] { started = true; });
    EXPECT_TRUE(client->ready());
    EXPECT_TRUE(client->words());
    EXPECT_EQ(client->preferences(), subscribed());

    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(lastAction(), "read");
    // No download may begin before the first reply, since that reply tells whether protection is
    // on, and protection rules the download out.
    EXPECT_EQ(downloads, 0);
    link.answer(snapshot(3));
    // The subscription is loaded after the first read, and read again once there are servers.
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(client->servers().size(), 2u);
    // The second read carries revision 3, taken from the first reply, which shows that the reply
    // reached the state before the next request was built.
    EXPECT_EQ(link.sent.back().revision, 3u);
    link.answer(snapshot(3));
    ASSERT_TRUE(processUntil([&] { return started; }));

    // The launch line is written after both reads, so it counts the servers that the subscription
    // gave.
    EXPECT_EQ(lines(Level::notice).back(), "Launch: servers=2 selected=true connect=false");
    EXPECT_EQ(link.sent.size(), 2u);
    EXPECT_FALSE(client->problem());
    // No link, device id or server identity reaches the log.
    for (const auto& [level, line] : log.lines)
        for (const std::string& secret : {std::string("sub.example"), std::string("abcdef0123456789"),
                                          client->preferences().hardware, std::string("3f1c2a4e")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The second call must still run its callback, and at once, or a caller waiting for it would hang.
// It sends no request and logs no second launch.
TEST_F(ClientStart, ASecondStartDoesNothing) {
    make();
    startWith(snapshot(1));
    std::size_t sent = link.sent.size();
    bool again = false;
    client->start(false, [&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(link.sent.size(), sent);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const auto& line) { return line.second.starts_with("Launch:"); }),
              1);
}

// The client falls back to defaults, which hold no subscription and no selection. The connect is
// asked for twice, by argument and by the start call, and still nothing but a read goes out.
TEST_F(ClientStart, UnreadablePreferencesShowTheKeychainMessageAndNeverConnect) {
    store.failReads = true;
    make({"--connect"});
    startWith(snapshot(1), true);
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_EQ(client->state().revision, 1u);
    // One request means the start-up read alone: no second read, as there was no subscription to
    // load, and no apply.
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(lines(Level::notice).back(), "Launch: servers=0 selected=false connect=true");
}

// The stored list has to serve while protection is on, since the subscription is not fetched then.
// The servers are there before the first reply, and the smart mode in that reply keeps the
// download from running.
TEST_F(ClientStart, StoredServersShowAtOnceAndAreNotDownloadedWhileProtected) {
    Preferences p = subscribed();
    p.protectedServers = std::vector<Endpoint>{endpoint("kept.example")};
    storePreferences(p);
    make();
    client->start(false);
    ASSERT_EQ(client->servers().size(), 1u);
    EXPECT_EQ(client->servers().front().host, "kept.example");
    ASSERT_TRUE(link.waitForCall());
    link.answer(snapshot(2, Mode::stopped, ProtectionMode::smart));
    // Start is called without a callback here, so the launch line serves as the sign that it has
    // finished.
    ASSERT_TRUE(processUntil([&] { return !log.lines.empty() && log.lines.back().second.starts_with("Launch:"); }));
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(client->servers().front().host, "kept.example");
}

// Without a first reply the client cannot know the protection mode, so it neither downloads nor
// connects. The callback still runs and the launch is still logged.
TEST_F(ClientStart, AFailedFirstReadSkipsTheSubscriptionAndTheConnect) {
    storePreferences(subscribed());
    make({"--connect"});
    bool started = false;
    client->start(true, [&] { started = true; });
    ASSERT_TRUE(link.waitForCall());
    link.fail();
    ASSERT_TRUE(processUntil([&] { return started; }));
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(client->state().mode, Mode::unavailable);
    EXPECT_EQ(client->problem(), message(Failure::service));
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(lines(Level::notice).back(), "Launch: servers=0 selected=false connect=true");
}

// Three requests are expected: the first read, the read after the subscription and the apply. The
// apply carries revision 4 from the replies before it.
TEST_F(ClientStart, ConnectOnLaunchAppliesTheSelectedServer) {
    storePreferences(subscribed());
    make({"--connect"});
    startWith(snapshot(4), true);
    ASSERT_TRUE(link.waitForCall());
    ASSERT_EQ(link.sent.size(), 3u);
    // get_if gives null for another kind of action, so the ASSERT below ends the test before the
    // plan is touched.
    const auto* apply = std::get_if<Action::Apply>(&link.sent.back().action.value);
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(apply->plan.endpoint.host, "a.example");
    EXPECT_TRUE(apply->plan.gatewayKey.has_value());
    EXPECT_EQ(link.sent.back().revision, 4u);
    EXPECT_EQ(client->busy()->title, "Подключаемся…");
    EXPECT_EQ(lines(Level::notice).back(), "Launch: servers=2 selected=true connect=true");
}

// Servers alone are not enough to connect: with no selection the client does not pick one for the
// user.
TEST_F(ClientStart, ConnectOnLaunchWithoutASelectionSendsOnlyReads) {
    Preferences p = subscribed();
    p.selected.reset();
    storePreferences(p);
    make({"--connect"});
    startWith(snapshot(4), true);
    // A wrong request would arrive a little later through the event loop, so time is given for it
    // to show up before the list is checked.
    processFor(50ms);
    for (const auto& request : link.sent) EXPECT_EQ(request.action.name(), "read");
    EXPECT_EQ(lines(Level::notice).back(), "Launch: servers=2 selected=false connect=true");
}

// The flag is settled when the client is built, without a start. The update argument counts only
// beside the connect argument and only when it matches exactly, so the form with a value is
// ignored.
TEST_F(ClientStart, LaunchArgumentsAskForTheRuleDownloadOnlyTogether) {
    make({"velmor", "--connect", "--update-rules"});
    EXPECT_TRUE(client->downloadOnConnect);
    make({"velmor", "--update-rules"});
    EXPECT_FALSE(client->downloadOnConnect);
    make({"velmor", "--connect", "--update-rules=yes"});
    EXPECT_FALSE(client->downloadOnConnect);
}

class ClientPoller : public ClientHarness {};

// With a period of 20 ms, 200 ms leaves room for about ten polls. With no servers and no
// protection none is sent, and the count stays at the one start-up read.
TEST_F(ClientPoller, AnIdleClientSendsNothing) {
    make({}, 20ms);
    startWith(snapshot(1));
    processFor(200ms);
    EXPECT_EQ(link.sent.size(), 1u);
}

// Protection alone keeps the poller going here, as no subscription is stored and so there are no
// servers.
TEST_F(ClientPoller, ReadsWhileThereAreServersOrProtection) {
    make({}, 20ms);
    startWith(snapshot(1, Mode::stopped, ProtectionMode::strict));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(link.waitForCall());
        EXPECT_EQ(lastAction(), "read");
        link.answer(snapshot(1, Mode::stopped, ProtectionMode::strict));
    }
    // The start-up read and three answered polls make four. A further poll may already be out, so
    // the count is a lower bound.
    EXPECT_GE(link.sent.size(), 4u);
}

// The subscription gives the client servers, so its poller is active. An unanswered apply must
// then hold the polls back, and its reply must let them start again.
TEST_F(ClientPoller, SkipsWhileACommandIsInFlight) {
    storePreferences(subscribed());
    make({}, 20ms);
    startWith(snapshot(1));
    // Let the poller run, then hold a command unanswered.
    ASSERT_TRUE(processUntil([&] { return link.pending.size() == 1; }));
    link.answer(snapshot(1));
    processUntil([&] { return link.pending.empty(); });
    client->power();
    ASSERT_TRUE(processUntil([&] {
        return !link.pending.empty() && link.pending.back().request.action.name() == "apply";
    }));
    std::size_t sent = link.sent.size();
    // About seven periods of 20 ms pass here with the apply still open, and the number of requests
    // must not move.
    processFor(150ms);
    EXPECT_EQ(link.sent.size(), sent);

    link.answer(snapshot(2, Mode::vpn));
    ASSERT_TRUE(processUntil([&] { return link.sent.size() > sent; }));
    EXPECT_EQ(lastAction(), "read");
}

class ClientGate : public ClientHarness {};

// A second command is dropped and not queued: nothing more is sent even after the first is
// answered. It also leaves the first one's busy text and the problem alone.
TEST_F(ClientGate, ACommandWhileAnotherIsInFlightIsDropped) {
    make();
    startWith(snapshot(1));
    client->perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, std::nullopt);
    ASSERT_TRUE(link.waitForCall());
    int problems = 0;
    QObject::connect(client.get(), &Client::problemChanged, [&] { ++problems; });
    client->perform(Action{Action::Stop{}}, {"Отключаемся…", "VPN", {}}, std::nullopt);
    processFor(30ms);
    // The two requests are the start-up read and the check.
    EXPECT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(client->busy()->title, "Проверяем сеть…");
    EXPECT_EQ(problems, 0);
    link.answer(snapshot(2));
    settle();
    EXPECT_EQ(link.sent.size(), 2u);
}

// A command waits for an open read and does not go out beside it, so that it carries the newest
// revision: 7 from the read's reply, not the 1 known when the command was given.
TEST_F(ClientGate, ACommandWaitsForTheReadInFlightAndTakesItsRevision) {
    make();
    startWith(snapshot(1));
    client->synchronize();
    ASSERT_TRUE(link.waitForCall());
    client->perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, std::nullopt);
    // The client is busy from the moment the command is accepted, though its request has not been
    // sent yet. This is what keeps a further command out during the wait.
    EXPECT_TRUE(client->busy());
    processFor(30ms);
    ASSERT_EQ(link.sent.size(), 2u);
    link.answer(snapshot(7));
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(lastAction(), "check");
    EXPECT_EQ(link.sent.back().revision, 7u);
}

// Reads are dropped as commands are, but the callback of a dropped read runs before synchronize
// returns. Callers may therefore rely on the callback, yet not on a fresh state having arrived.
TEST_F(ClientGate, AReadDoesNotStartWhileACommandOrAReadIsInFlight) {
    make();
    startWith(snapshot(1));
    client->synchronize();
    bool second = false;
    client->synchronize([&] { second = true; });
    EXPECT_TRUE(second);  // returns at once, without waiting
    ASSERT_TRUE(link.waitForCall());
    link.answer(snapshot(1));
    processUntil([&] { return link.pending.empty(); });

    client->perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, std::nullopt);
    ASSERT_TRUE(link.waitForCall());
    bool third = false;
    client->synchronize([&] { third = true; });
    EXPECT_TRUE(third);
    // Start-up read, first synchronize and check make three; the two refused reads added nothing.
    EXPECT_EQ(link.sent.size(), 3u);
}

// One way for the state to change under a disarm that is waiting for a read.
struct DisarmRow {
    std::string name;
    bool revisionMoves;
    bool unavailable;
};

class ClientDisarm : public ClientHarness, public ::testing::WithParamInterface<DisarmRow> {};

// Disarming takes protection away, so it holds only for the state the user was looking at. An
// ordinary command takes over a newer revision and goes on; this one is given up with the conflict
// message if the awaited read brings a new revision or fails.
TEST_P(ClientDisarm, IsRefusedWhenTheStateMovedOrTheServiceIsAway) {
    make();
    startWith(snapshot(3, Mode::vpn, ProtectionMode::strict));
    // In this row the service is already away when the disarm is asked for, and the read it waits
    // for fails as well.
    if (GetParam().unavailable) readFailing();
    client->synchronize();
    ASSERT_TRUE(link.waitForCall());
    // Counted after the read went out, so an equal count later proves that the disarm was not
    // sent.
    std::size_t sent = link.sent.size();
    client->perform(Action{Action::StopAndDisarm{}}, {"Отключаемся…", "VPN и Kill Switch", {}}, std::nullopt);
    // Revision 4 against the 3 seen at start-up is the move that refuses the disarm.
    auto reply = snapshot(GetParam().revisionMoves ? 4 : 3, Mode::vpn, ProtectionMode::strict);
    if (GetParam().unavailable) {
        link.fail();
    } else {
        link.answer(reply);
    }
    settle();
    processFor(20ms);
    EXPECT_EQ(link.sent.size(), sent);
    EXPECT_EQ(client->problem(), message(Failure::conflict));
    EXPECT_FALSE(client->busy());
}

INSTANTIATE_TEST_SUITE_P(Refusals, ClientDisarm,
                         ::testing::Values(DisarmRow{"NewRevision", true, false},
                                           DisarmRow{"Unavailable", false, true}),
                         [](const auto& info) { return info.param.name; });

// The counterpart of the refusals: with nothing changed since revision 3, the disarm goes out
// carrying that revision.
TEST_F(ClientGate, DisarmWithTheRevisionSeenIsSent) {
    make();
    startWith(snapshot(3, Mode::vpn, ProtectionMode::strict));
    client->perform(Action{Action::StopAndDisarm{}}, {"Отключаемся…", "VPN и Kill Switch", {}}, std::nullopt);
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(lastAction(), "stopAndDisarm");
    EXPECT_EQ(link.sent.back().revision, 3u);
}

// The old message goes as soon as the command is given, before any reply, so what shows afterwards
// belongs to the new command.
TEST_F(ClientGate, ACommandClearsTheProblemAndTheRejectedMode) {
    make();
    startWith(snapshot(1));
    readFailing();
    ASSERT_TRUE(client->problem());
    client->perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, std::nullopt);
    EXPECT_FALSE(client->problem());
    EXPECT_FALSE(client->rejectedProtection());
}

// The question stays open over an identical reply. Revision 3 closes it though the mode is still
// vpn, and a change to stopped closes it though the revision is still 3: either change is enough.
TEST_F(ClientGate, TheStateRuleClosesTheDisconnectChoiceOnAChange) {
    make();
    startWith(snapshot(2, Mode::vpn));
    client->setConfirming(true);
    readWith(snapshot(2, Mode::vpn));
    EXPECT_TRUE(client->confirming());
    readWith(snapshot(3, Mode::vpn));
    EXPECT_FALSE(client->confirming());
    client->setConfirming(true);
    readWith(snapshot(3, Mode::stopped));
    EXPECT_FALSE(client->confirming());
}

// A paused tunnel counts as running, so power opens the disconnect choice and leaves the sending
// to the answer.
TEST_F(ClientGate, PowerOnARunningTunnelAsksInsteadOfSending) {
    storePreferences(subscribed());
    make();
    startWith(snapshot(2, Mode::paused));
    std::size_t sent = link.sent.size();
    client->power();
    EXPECT_TRUE(client->confirming());
    processFor(20ms);
    EXPECT_EQ(link.sent.size(), sent);
}

// A store that could not be read at start-up is read again by the next command; until it is
// readable, no save puts the defaults over what it holds.
class ClientUnreadableStore : public ClientHarness {};

// Tells a store that has become readable from one that has not: here the second reading succeeds,
// so the stored value wins over the command.
TEST_F(ClientUnreadableStore, TheNextCommandReadsAgainAndTakesTheStoredValue) {
    storePreferences(subscribed());
    store.failReads = true;
    make();
    startWith(snapshot(1));
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    // No subscription shows that the client is working on defaults and not on the stored document.
    EXPECT_FALSE(client->preferences().subscription);

    store.failReads = false;
    Preferences next = client->preferences();
    next.proxy = true;
    client->perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, next);
    // The command was built on the defaults: it is dropped and the stored value is taken.
    processFor(20ms);
    // The one request is the start-up read. Sending the check would have ended in a save of
    // defaults with proxy set, losing the stored subscription and selection.
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(client->busy());
    EXPECT_EQ(client->preferences(), subscribed());
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(store.document, subscribed().encode());
}

// If the second reading fails too, the command does go to the service and is accepted. The save is
// then refused, so the service is sent a stop to match the preferences that remain in force.
TEST_F(ClientUnreadableStore, WhileStillUnreadableTheSaveRefusesAndTheItemStays) {
    storePreferences(subscribed());
    const auto kept = store.document;
    store.failReads = true;
    make();
    startWith(snapshot(1));

    Preferences next = client->preferences();
    next.proxy = true;
    command(Action{Action::Check{}}, next, snapshot(2));
    // The save refused, so the service is asked to go back.
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(lastAction(), "stop");
    link.answer(snapshot(3));
    settle();
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_FALSE(client->preferences().proxy);
    EXPECT_EQ(store.document, kept);
    // Zero writes means that the refusal comes before the store is touched, not from a write that
    // failed.
    EXPECT_EQ(store.writes, 0);
}

// Every road to a save reads an unreadable store again first.
struct SavePathRow {
    std::string name;
    std::function<void(Client&)> run;
    int writes;  // the stored value is taken; a command built on the defaults is dropped
    // GoogleTest finds this by name and prints the row as its name; without it a failed row would
    // be shown as raw bytes.
    friend void PrintTo(const SavePathRow& row, std::ostream* out) { *out << row.name; }
};

class ClientRereadBeforeSave : public ClientUnreadableStore, public ::testing::WithParamInterface<SavePathRow> {};

// A load brings its own link and not a set of preferences, so it can go on with the stored value
// and save once. The other two start from the defaults in memory and are dropped with no write.
const SavePathRow savePaths[] = {
    {"SubscriptionLoad",
     [](Client& client) { client.load(testing::subscriptionLink); }, 1},
    {"PlainSave",
     [](Client& client) {
         Preferences next = client.preferences();
         next.proxy = true;
         client.update(next);
     },
     0},
    {"ArmingSave", [](Client& client) { client.setProtection(ProtectionMode::strict); }, 0},
};

// Whichever way the save is reached, the client must end with the stored device id, subscription
// and selection, and without the keychain message.
TEST_P(ClientRereadBeforeSave, TakesTheStoredValueOnceTheStoreIsReadable) {
    storePreferences(subscribed());
    store.failReads = true;
    make();
    startWith(snapshot(1));
    ASSERT_EQ(client->problem(), message(Failure::keychain));
    std::size_t sent = link.sent.size();

    store.failReads = false;
    GetParam().run(*client);
    settle();
    processFor(20ms);
    EXPECT_EQ(client->preferences().hardware, subscribed().hardware);
    EXPECT_EQ(client->preferences().subscription, subscribed().subscription);
    EXPECT_EQ(client->preferences().selected, subscribed().selected);
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(store.writes, GetParam().writes);
    // None of these roads may reach the service: the load does not need it, and the arming is
    // dropped before its request.
    EXPECT_EQ(link.sent.size(), sent);
    // The download, when one ran, carried the stored device id.
    if (downloads > 0) {
        EXPECT_EQ(downloadedHardware, subscribed().hardware);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ClientRereadBeforeSave, ::testing::ValuesIn(savePaths),
                         [](const auto& info) { return info.param.name; });

// A download would send the device id, and the stored one is not known while the store cannot be
// read. The load therefore stops before the download and leaves the servers empty.
TEST_F(ClientUnreadableStore, WhileUnreachableASubscriptionLoadDownloadsNothing) {
    store.failReads = true;
    make();
    startWith(snapshot(1));
    client->load(testing::subscriptionLink);
    settle();
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(client->problem(), message(Failure::keychain));
    EXPECT_TRUE(client->servers().empty());
    EXPECT_FALSE(store.document);
}

// A stored document that does not decode stays only until the next save replaces it, on every road.
struct ReplaceRow {
    std::string name;
    // The link is passed along because the command row has to answer its own request before a save
    // can happen.
    std::function<void(Client&, FakeLink&)> run;
    friend void PrintTo(const ReplaceRow& row, std::ostream* out) { *out << row.name; }
};

class ClientUndecodableStore : public ClientUnreadableStore, public ::testing::WithParamInterface<ReplaceRow> {};

// Unlike an unreadable store, a damaged document can give nothing back on a second reading, so
// preferences built on the defaults are accepted here and saved.
const ReplaceRow replacingSaves[] = {
    {"SubscriptionLoad", [](Client& client, FakeLink&) { client.load(testing::subscriptionLink); }},
    {"PlainSave",
     [](Client& client, FakeLink&) {
         Preferences next = client.preferences();
         next.proxy = true;
         client.update(next);
     }},
    {"AcceptedCommand",
     [](Client& client, FakeLink& link) {
         Preferences next = client.preferences();
         next.proxy = true;
         // Taken before the command, so that the wait below ends on the new request and not on the
         // earlier start-up read.
         std::size_t before = link.sent.size();
         client.perform(Action{Action::Check{}}, {"Проверяем сеть…", "", {}}, next);
         ASSERT_TRUE(processUntil([&] { return link.sent.size() > before; }));
         link.answer(snapshot(2));
     }},
};

// The store answers, but its text does not decode. Refusing to save would leave the user stuck for
// good, so the next save goes through and the old text is put aside.
TEST_P(ClientUndecodableStore, TheNextSaveReplacesItAndKeepsItAside) {
    const std::string damaged = R"({"proxy":false,"auto":true,"subscription":"https://sub.example/p/old"})";
    store.document = damaged;
    make();
    startWith(snapshot(1));
    ASSERT_EQ(client->problem(), message(Failure::keychain));
    // The device id of the defaults made at start-up has to survive the save, or the device would
    // appear under a new id.
    const std::string hardware = client->preferences().hardware;

    GetParam().run(*client, link);
    settle();
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(store.document, client->preferences().encode());
    EXPECT_EQ(client->preferences().hardware, hardware);
    EXPECT_EQ(store.aside, damaged);
    EXPECT_TRUE(store.readSucceeded());
}

INSTANTIATE_TEST_SUITE_P(Saves, ClientUndecodableStore, ::testing::ValuesIn(replacingSaves),
                         [](const auto& info) { return info.param.name; });

// An empty store is a successful reading with nothing in it. There is no stored value to protect,
// so preferences built on the defaults are saved as usual.
TEST_F(ClientUnreadableStore, NothingStoredIsAReadAndTheCommandGoesOn) {
    make();
    startWith(snapshot(1));
    Preferences next = client->preferences();
    next.proxy = true;
    command(Action{Action::Check{}}, next, snapshot(2));
    settle();
    EXPECT_EQ(client->preferences(), next);
    EXPECT_EQ(store.document, next.encode());
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// The panel binds to the published fields by name, through the meta-object.
TEST_F(ClientGate, PublishedFieldsAreReadableByNameAndAnnounceChanges) {
    make();
    const QMetaObject* meta = client->metaObject();
    for (const char* name : {"preferences", "servers", "state", "busy", "problem", "lastUpdate", "ready", "page",
                             "confirming", "confirmDisable", "rejectedProtection", "words", "copied"}) {
        // indexOfProperty gives -1 for an unknown name, so a renamed field fails here and not
        // silently in the panel.
        int index = meta->indexOfProperty(name);
        ASSERT_GE(index, 0) << name;
        EXPECT_TRUE(meta->property(index).hasNotifySignal()) << name;
    }
    startWith(snapshot(1));
    int changes = 0;
    QObject::connect(client.get(), &Client::stateChanged, [&] { ++changes; });
    readWith(snapshot(2, Mode::vpn));
    // One reply gives one signal, even though both revision and mode changed.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(client->property("state").value<Snapshot>(), snapshot(2, Mode::vpn));
    // Writes through the meta-object, as a binding would, and reads back through the ordinary
    // getter.
    client->setProperty("page", QVariant::fromValue(Client::Page::routes));
    EXPECT_EQ(client->page(), Client::Page::routes);
}

}  // namespace
}  // namespace velmor
