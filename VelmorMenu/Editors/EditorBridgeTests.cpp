/*
 * Drives an editor bridge against a client harness whose service link is fake and a surface that
 * only records scripts, so a test sees exactly what the page would be told. The first half changes
 * the client's state and looks at which pushes follow and what they carry. The second half posts
 * messages as the page would and looks at the client's preferences, problem and page, and at the
 * push that answers. The order within a test matters: preferences and rule releases are set up
 * first, then the client starts, takes its page and gets a bridge, and nothing is pushed until
 * that bridge is told the page has loaded.
 */
#include "Editors/EditorBridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/ClientHarness.h"

namespace velmor::testing {
namespace {

// Keeps every script the bridge runs, and reads the state back out of it.
class RecordingSurface final : public EditorSurface {
public:
    // In order of arrival, so the number of entries is the number of pushes; many tests check that
    // number to prove that nothing was sent.
    std::vector<std::string> scripts;
    void run(const std::string& script) override { scripts.push_back(script); }

    // The function called and its one argument.
    std::pair<std::string, json::Value> call(std::size_t i) const {
        // A script has the form `name(argument);`. For `f({});` the size is 6 and `open` is 1, so
        // the argument is the 6 - 1 - 3 = 2 characters from index 2, `{}`. An index past the
        // recorded scripts throws from at() and fails the test.
        const auto& s = scripts.at(i);
        const auto open = s.find('(');
        EXPECT_EQ(s.substr(s.size() - 2), ");");
        // The argument must parse as plain JSON, so a state that came out as any other script
        // expression fails here.
        return {s.substr(0, open), json::Value::parse(s.substr(open + 1, s.size() - open - 3))};
    }
    // With nothing recorded the index wraps round to the largest size_t, and at() throws instead
    // of reading outside the vector.
    json::Value last() const { return call(scripts.size() - 1).second; }
};

// Differs from the rule stored in SetUp(), so accepting it changes the preferences and dropping it
// leaves them as they were.
const json::Value goodRules = json::Value::parse(
    R"([{"type":"domain","value":"example.com","action":"vpn"},{"type":"ip_cidr","value":"10.1.2.3","action":"direct"}])");

// Sets up one rules or networks bridge on a real client. Tests change `catalog` and `index` to
// play a new rule release or a missing package.
class EditorBridgeTest : public ClientHarness {
protected:
    RecordingSurface surface;
    std::string catalog = "builtin";
    std::optional<std::string> index = std::string("index bytes");
    // Declared after the surface and the two strings, so it is destroyed before the things it
    // refers to.
    std::unique_ptr<EditorBridge> bridge;

    void SetUp() override {
        auto p = subscribed();
        // One stored rule, so that a first push has a row to show and a posted list can be told
        // from what was there.
        p.trafficRules = std::vector<TrafficRule>{{TrafficRule::Kind::domain, "old.example", TrafficRule::Action::block}};
        storePreferences(p);
    }

    // Starts idle, so that the subscription's servers are loaded, then takes `state`.
    void open(Client::Page page, Snapshot state = snapshot(1)) {
        // Revision 1 is used up by the start, so a different state goes in as revision 2. A state
        // equal to snapshot(1) needs no second read.
        startWith(snapshot(1));
        if (state != snapshot(1)) {
            state.revision = 2;
            readWith(state);
        }
        // The page comes before the bridge, because the bridge fixes its editor from the client's
        // page when it is built and keeps it from then on.
        client->setPage(page);
        // Both functions read the fixture's members at each call, so a test can change them after
        // open() and the bridge sees the new values.
        bridge = std::make_unique<EditorBridge>(
            *client, surface, EditorBridge::RuleIndex{[this] { return catalog; }, [this] { return index; }});
        bridge->loaded();
    }

    // Holds the client's one command gate open with a read the fake link leaves unanswered.
    void makeBusy() {
        client->perform(Action{Action::Read{}}, Client::Activity{"Проверяем…", "Сервис", std::nullopt}, std::nullopt);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(link.waitForCall());
        ASSERT_TRUE(client->busy());
    }

    std::string serverId(std::size_t i) const { return subscriptionServers.at(i).id(); }
};

TEST_F(EditorBridgeTest, FirstRulesPushCarriesTheWholeStateAndTheIndex) {
    open(Client::Page::rules);
    ASSERT_EQ(surface.scripts.size(), 1u);
    auto [function, state] = surface.call(0);
    EXPECT_EQ(function, "window.renderRules");
    EXPECT_EQ(state["rows"], json::Value::parse(R"([{"type":"domain","value":"old.example","action":"block"}])"));
    EXPECT_EQ(state["busy"], false);
    EXPECT_EQ(state["home"], false);
    EXPECT_EQ(state["proxy"], false);
    EXPECT_EQ(state["error"], "");
    // The expected notice goes through text and back, as the pushed state did, so both sides are
    // compared in the same form.
    EXPECT_EQ(state["release"], json::Value::parse(client->ruleNotice().toJson().dump()));
    EXPECT_EQ(state["index"], json::base64Encode(std::string("index bytes")));
    // The key is left out altogether, not sent empty, when there is no protection to report.
    EXPECT_FALSE(state.contains("protection"));
}

TEST_F(EditorBridgeTest, NothingIsPushedBeforeTheLoadOrForAnotherPage) {
    startWith(snapshot(1));
    client->setPage(Client::Page::rules);
    // A bridge of its own, since the fixture's open() would call loaded() at once. It has no
    // index, which must not hold back the first push.
    EditorBridge early(*client, surface, EditorBridge::RuleIndex{[] { return "a"; }, [] { return std::nullopt; }});
    early.refresh();
    // The problem changes while the page is still loading; the change must not reach a page that
    // cannot yet run the script.
    client->setProblem(Failure::fetch);
    EXPECT_TRUE(surface.scripts.empty());
    early.loaded();
    ASSERT_EQ(surface.scripts.size(), 1u);
    // The bridge still belongs to the rules editor, but the client has moved on, so a later change
    // of the problem is not pushed.
    client->setPage(Client::Page::settings);
    client->setProblem(Failure::service);
    EXPECT_EQ(surface.scripts.size(), 1u);
}

TEST_F(EditorBridgeTest, UnchangedStateIsNotPushedAgainAndTheIndexGoesOnce) {
    open(Client::Page::rules);
    bridge->refresh();
    readWith(snapshot(1));
    readWith(snapshot(2));  // a new revision alone shows nothing new on the page
    ASSERT_EQ(surface.scripts.size(), 1u);

    // No refresh() is called here: the bridge follows the client's own change. The index went with
    // the first push and the rule folder is the same, so this push leaves it out.
    client->setProblem(Failure::fetch);
    ASSERT_EQ(surface.scripts.size(), 2u);
    EXPECT_EQ(surface.last()["error"], message(Failure::fetch));
    EXPECT_FALSE(surface.last().contains("index"));
    // The same problem again gives the same state, so the count stays at 2.
    client->setProblem(Failure::fetch);
    EXPECT_EQ(surface.scripts.size(), 2u);
}

TEST_F(EditorBridgeTest, BusyAloneChangesThePush) {
    open(Client::Page::rules);
    auto before = surface.last();
    makeBusy();
    ASSERT_EQ(surface.scripts.size(), 2u);
    auto after = surface.last();
    EXPECT_EQ(after["busy"], true);
    // The index is taken out of the first state only, so the comparison below also proves that the
    // second push carried none.
    before.erase("index");
    after.erase("busy");
    before.erase("busy");
    EXPECT_EQ(after, before);
}

TEST_F(EditorBridgeTest, AnIndexMissingAtLoadIsSentWithTheNextPush) {
    // Must come before open(), which already makes the first push.
    index.reset();
    open(Client::Page::rules);
    EXPECT_FALSE(surface.last().contains("index"));
    index = "later";
    // The first push did not count as sending the index, so it is still owed and travels with the
    // next change.
    client->setProblem(Failure::fetch);
    EXPECT_EQ(surface.last()["index"], json::base64Encode(std::string("later")));
    // A different problem is needed to cause another push; by now the index has gone out and is
    // left out again.
    client->setProblem(Failure::service);
    EXPECT_FALSE(surface.last().contains("index"));
}

TEST_F(EditorBridgeTest, ANewRulesFolderPushesAgainWithTheIndex) {
    open(Client::Page::rules);
    // Only the folder name changes, from "builtin" to "43". That alone forces a push although the
    // rest of the state is equal, and it makes the index due again.
    catalog = "43";
    bridge->refresh();
    ASSERT_EQ(surface.scripts.size(), 2u);
    EXPECT_EQ(surface.last()["index"], json::base64Encode(std::string("index bytes")));
    // The new folder name is remembered, so the same one does not push twice.
    bridge->refresh();
    EXPECT_EQ(surface.scripts.size(), 2u);
}

TEST_F(EditorBridgeTest, ALoadAgainPushesTheWholeStateAgain) {
    open(Client::Page::rules);
    // A reloaded page has lost what it was told, so equal state and an index already sent must not
    // suppress this push.
    bridge->loaded();
    ASSERT_EQ(surface.scripts.size(), 2u);
    EXPECT_TRUE(surface.last().contains("index"));
}

// One pairing of connection mode and protection, and whether the page should be given a protection
// title for it.
struct ProtectionCase {
    const char* name;
    Mode mode;
    ProtectionMode protection;
    bool shown;
};

class RulesProtection : public EditorBridgeTest, public ::testing::WithParamInterface<ProtectionCase> {};

// The title is expected when protection is not off and the mode is stopped or gateway. Under vpn
// or proxy it is absent even with protection armed.
TEST_P(RulesProtection, TitleOnlyWhileArmedAndNoTunnelRuns) {
    const auto& c = GetParam();
    open(Client::Page::rules, snapshot(1, c.mode, c.protection));
    const auto state = surface.last();
    EXPECT_EQ(state.contains("protection"), c.shown);
    if (c.shown) {
        EXPECT_EQ(state["protection"], client->protectionTitle());
    }
    // Checked for each pairing, whatever the protection: `home` is true for the gateway mode and
    // false for the other modes here.
    EXPECT_EQ(state["home"], c.mode == Mode::gateway);
}

// The first two cases show the title, one for each armed protection. The next two arm protection
// while a tunnel runs, and the last has no tunnel but protection off.
INSTANTIATE_TEST_SUITE_P(
    Editor, RulesProtection,
    ::testing::Values(ProtectionCase{"StrictStopped", Mode::stopped, ProtectionMode::strict, true},
                      ProtectionCase{"SmartGateway", Mode::gateway, ProtectionMode::smart, true},
                      ProtectionCase{"StrictVpn", Mode::vpn, ProtectionMode::strict, false},
                      ProtectionCase{"SmartProxy", Mode::proxy, ProtectionMode::smart, false},
                      ProtectionCase{"OffStopped", Mode::stopped, ProtectionMode::off, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One connection state and what the networks page should be told about it.
struct NetworksCase {
    const char* name;
    Mode mode;
    bool running;  // the service runs the first server
    // The page's word for the mode, which is not always the mode's own name: stopped and paused
    // are both "off".
    const char* expectedMode;
    // The saved networks expected to stay outside the tunnel, as CIDR text.
    std::vector<std::string> bypass;
};

class NetworksPush : public EditorBridgeTest, public ::testing::WithParamInterface<NetworksCase> {};

TEST_P(NetworksPush, StateOfTheNetworksEditor) {
    const auto& c = GetParam();
    auto p = subscribed();
    p.localNetworks = std::vector<LocalNetwork>{{"Офис", "192.168.10.0/24", true, {serverId(0)}},
                                                {"Дом", "10.20.0.0/16", true, {serverId(0), serverId(1)}},
                                                {"Склад", "172.16.5.0/24", false, {serverId(0)}}};
    storePreferences(p);
    auto state = snapshot(1, c.mode);
    // Only then is a server selected. Without one `bypass` is expected to be empty, though the
    // same three networks are saved.
    if (c.running) {
        state.serverID = serverId(0);
        state.tunnelNetworks = std::vector<std::string>{"10.20.0.0/16"};
    }
    open(Client::Page::networks, state);
    ASSERT_EQ(surface.scripts.size(), 1u);
    auto [function, pushed] = surface.call(0);
    EXPECT_EQ(function, "window.renderNetworks");
    // Rows, servers, selected, mode, bypass, busy and error make the 7 keys, so a key added to the
    // state fails here until it is checked as well.
    EXPECT_EQ(pushed.size(), 7u);
    EXPECT_EQ(pushed["rows"].size(), 3u);
    EXPECT_EQ(pushed["rows"][0], json::Value::parse(p.localNetworks->at(0).toJson().dump()));
    // Exact equality: the page gets the name and id of each server, in subscription order, and no
    // other field.
    EXPECT_EQ(pushed["servers"], json::Value::array({{{"name", subscriptionServers[0].name}, {"id", serverId(0)}},
                                                     {{"name", subscriptionServers[1].name}, {"id", serverId(1)}}}));
    // No running server is sent as an empty string, not as null or a missing key.
    EXPECT_EQ(pushed["selected"], c.running ? serverId(0) : "");
    EXPECT_EQ(pushed["mode"], c.expectedMode);
    EXPECT_EQ(pushed["bypass"], json::Value(c.bypass));
    EXPECT_EQ(pushed["busy"], false);
    EXPECT_EQ(pushed["error"], "");
}

// Paused still has a server, so it keeps its bypass list while its mode reads "off". Gateway is a
// mode without a server, so its list is empty.
INSTANTIATE_TEST_SUITE_P(
    Editor, NetworksPush,
    ::testing::Values(NetworksCase{"Stopped", Mode::stopped, false, "off", {}},
                      NetworksCase{"Vpn", Mode::vpn, true, "vpn", {"192.168.10.0/24"}},
                      NetworksCase{"Proxy", Mode::proxy, true, "proxy", {"192.168.10.0/24"}},
                      NetworksCase{"Gateway", Mode::gateway, false, "gateway", {}},
                      NetworksCase{"Paused", Mode::paused, true, "off", {"192.168.10.0/24"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorBridgeTest, MarkupInAServerNameStaysInsideTheScriptLiteral) {
    // The name holds a closing script tag, U+2028, which older JavaScript engines take as a line
    // end inside a string, and a quote and bracket that would end the call early. It is set before
    // open(), where the client loads the servers.
    subscriptionServers[0].name = "</script><b>\u2028\")";
    open(Client::Page::networks);
    const auto& script = surface.scripts.at(0);
    // U+2028 is E2 80 A8 in UTF-8, so with no E2 byte in the script it can only be there in
    // escaped form.
    EXPECT_EQ(script.find('\xe2'), std::string::npos);  // no raw line separator
    // Parsing gives the original name back, so the escaping has lost nothing.
    EXPECT_EQ(surface.last()["servers"][0]["name"], subscriptionServers[0].name);
}

// ---- messages ----

struct RulesMessage {
    const char* name;
    // The message as JSON text; the test parses it before posting.
    std::string body;
    bool accepted;
};

class RulesMessages : public EditorBridgeTest, public ::testing::WithParamInterface<RulesMessage> {};

// Accepted means saved, stored and shown. Refused means that the preferences are untouched and the
// page is told why. Every case must end in one of the two, with none ignored in silence.
TEST_P(RulesMessages, AcceptedListsAreSavedAndEverythingElseIsRefused) {
    const auto& c = GetParam();
    open(Client::Page::rules);
    // The whole preferences are kept, so a refused message that changed any other setting would
    // show too.
    const auto before = client->preferences();
    bridge->receive(json::Value::parse(c.body));
    if (c.accepted) {
        ASSERT_TRUE(client->preferences().trafficRules);
        std::vector<TrafficRule> expected;
        // The expected rules come from the same fromJson, so an extra key such as the `note` of
        // the size cases must not stop a rule from being accepted.
        for (const auto& item : json::Value::parse(c.body)) expected.push_back(TrafficRule::fromJson(item));
        EXPECT_EQ(*client->preferences().trafficRules, expected);
        EXPECT_EQ(client->problem(), std::nullopt);
        // The stored document must match what the client holds, so a change kept only in memory
        // fails.
        EXPECT_EQ(store.document, client->preferences().encode());
        EXPECT_EQ(surface.last()["rows"].size(), expected.size());
    } else {
        EXPECT_EQ(client->preferences(), before);
        EXPECT_EQ(client->problem(), "Не удалось проверить правила Velmor. Проверьте набор и условия.");
        EXPECT_EQ(surface.last()["error"], *client->problem());
    }
}

// A valid rule with a filler of `bytes` characters, so only its size can decide. The rest takes 66
// bytes: messageLimit - 80 gives 98,290, which is 14 under the limit of 98,304, and messageLimit
// gives 98,370, which is 66 over.
std::string padded(std::size_t bytes) {
    return R"([{"type":"domain","value":"example.com","action":"vpn","note":")" + std::string(bytes, 'x') + R"("}])";
}

// The refused cases go from size, through wrong shapes (a bare object, a text that is no command,
// a number, null) and wrong fields, to well-formed rules whose value is not acceptable. "AnObject"
// is a good rule that merely lacks its list.
INSTANTIATE_TEST_SUITE_P(
    Editor, RulesMessages,
    ::testing::Values(RulesMessage{"TwoRules", goodRules.dump(), true},
                      RulesMessage{"EmptyList", "[]", true},
                      RulesMessage{"JustUnderTheLimit", padded(EditorBridge::messageLimit - 80), true},
                      RulesMessage{"OverTheLimit", padded(EditorBridge::messageLimit), false},
                      RulesMessage{"NumericValue", R"([{"type":"domain","value":7,"action":"vpn"}])", false},
                      RulesMessage{"NotAnObject", R"(["domain"])", false},
                      RulesMessage{"AnObject", R"({"type":"domain","value":"a.example","action":"vpn"})", false},
                      RulesMessage{"OtherText", R"("save")", false},
                      RulesMessage{"Number", "3", false},
                      RulesMessage{"Null", "null", false},
                      RulesMessage{"UnknownKind", R"([{"type":"url","value":"a.example","action":"vpn"}])", false},
                      RulesMessage{"MissingAction", R"([{"type":"domain","value":"a.example"}])", false},
                      RulesMessage{"InvalidDomain", R"([{"type":"domain","value":"not a domain","action":"vpn"}])", false},
                      RulesMessage{"UnknownSet", R"([{"type":"set","value":"nowhere","action":"vpn"}])", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The optional must hold an empty list after the save; a reset optional would fail the first
// check.
TEST_F(EditorBridgeTest, AnEmptyRulesListIsSavedAsEmptyNotAbsent) {
    open(Client::Page::rules);
    bridge->receive(json::Value::array());
    ASSERT_TRUE(client->preferences().trafficRules);
    EXPECT_TRUE(client->preferences().trafficRules->empty());
    EXPECT_EQ(surface.last()["rows"], json::Value::array());
}

TEST_F(EditorBridgeTest, SavingRulesWhileConnectedGoesThroughTheServiceAsReconnecting) {
    // A running tunnel makes the difference: the save becomes a command to the service and takes
    // the client's command gate until it is answered.
    auto state = snapshot(1, Mode::vpn);
    state.serverID = serverId(0);
    open(Client::Page::rules, state);
    bridge->receive(goodRules);
    ASSERT_TRUE(client->busy());
    EXPECT_EQ(*client->busy(), (Client::Activity{"Переподключаемся…", "Правила", std::nullopt}));
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(link.pending.back().request.action.name(), "apply");
    // The link has not answered yet, so the page already has to show the client as busy.
    EXPECT_EQ(surface.last()["busy"], true);
}

TEST_F(EditorBridgeTest, AnUnchangedRulesListLeavesAnEarlierProblemStanding) {
    open(Client::Page::rules);
    client->setProblem(Failure::fetch);
    // This is the very rule SetUp() stored, so there is nothing to save and the problem stays. The
    // networks editor behaves otherwise: there an unchanged list clears the problem.
    bridge->receive(json::Value::parse(R"([{"type":"domain","value":"old.example","action":"block"}])"));
    EXPECT_EQ(client->problem(), message(Failure::fetch));
}

TEST_F(EditorBridgeTest, BackLeadsToTheRulesParentOrToTheSettings) {
    open(Client::Page::rules);
    // Set to something other than the settings page, so that the two ways back can be told apart.
    client->rulesParent = Client::Page::routes;
    bridge->receive("back");
    EXPECT_EQ(client->page(), Client::Page::routes);

    client->setPage(Client::Page::networks);
    // Its two functions are empty, and calling an empty std::function throws, so this also proves
    // that the networks editor never asks for the rule index. The rules bridge is still alive on
    // the same surface.
    EditorBridge networks(*client, surface, EditorBridge::RuleIndex{});
    networks.loaded();
    networks.receive("back");
    EXPECT_EQ(client->page(), Client::Page::settings);
}

TEST_F(EditorBridgeTest, TheRulesMessageIsNoRefusal) {
    open(Client::Page::rules);
    // For the rules editor this text is a request to check for new rules. The networks editor
    // refuses the same text.
    bridge->receive("rules");
    EXPECT_EQ(client->problem(), std::nullopt);
    EXPECT_EQ(client->page(), Client::Page::rules);
}

// One state of the rule releases in which the page asks for a check.
struct RulesCheck {
    const char* name;
    std::optional<RuleRelease> active, staged;
    RuleNotice::Phase phase;  // where the rule flow stands when the page asks
    // Whether the check is expected to name the release to fetch.
    bool download;
};

class RulesCheckMessage : public EditorBridgeTest, public ::testing::WithParamInterface<RulesCheck> {};

TEST_P(RulesCheckMessage, DownloadsTheOfferedReleaseUnlessTheActiveOneIsCurrent) {
    const auto& c = GetParam();
    // The releases and the offered 42 have to be in place before open() starts the client, which
    // brings the rule flow to the phase awaited below.
    ruleStore->active = c.active;
    ruleStore->staged = c.staged;
    rules->script(release(42));
    auto state = snapshot(1, Mode::vpn);
    state.serverID = serverId(0);
    state.rulesPort = 2080;
    open(Client::Page::rules, state);
    // Release 42 is known as available in all three cases, the current one included, so
    // `available` alone cannot decide whether to download.
    ASSERT_TRUE(processUntil([&] { return client->ruleNotice().phase == c.phase; }));
    ASSERT_EQ(client->ruleNotice().available, 42);

    std::vector<RuleNotice> notices;
    // Connected only once the flow has settled, so the first notice recorded is the one the
    // message causes. It must come during receive() itself, since no events are processed before
    // the check.
    QObject::connect(client.get(), &Client::ruleNoticeChanged, [&] { notices.push_back(client->ruleNotice()); });
    bridge->receive("rules");
    ASSERT_FALSE(notices.empty());
    // A check that downloads asks for the offered serial; a plain check asks for none.
    EXPECT_EQ(notices.front().phase, RuleNotice::Phase::checking);
    EXPECT_EQ(notices.front().available, c.download ? std::optional<std::int64_t>(42) : std::nullopt);
    EXPECT_EQ(client->problem(), std::nullopt);
    // Only the idle case has to fetch an archive. A release already staged is asked for by its
    // serial too, but the flow returns to prepared with no archive fetched.
    if (c.phase == RuleNotice::Phase::idle) {
        EXPECT_TRUE(processUntil([&] { return rules->archives == 1; }));
    } else {
        ASSERT_TRUE(processUntil([&] { return client->ruleNotice().phase == c.phase; }));
        EXPECT_EQ(rules->archives, 0);
    }
}

// With 42 offered: 41 active and nothing staged downloads, 41 active with 42 staged asks for 42
// again, and 42 active leads to a plain check.
INSTANTIATE_TEST_SUITE_P(
    Editor, RulesCheckMessage,
    ::testing::Values(RulesCheck{"Offered", release(41), std::nullopt, RuleNotice::Phase::idle, true},
                      RulesCheck{"Prepared", release(41), release(42), RuleNotice::Phase::prepared, true},
                      RulesCheck{"Current", release(42), std::nullopt, RuleNotice::Phase::current, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorBridgeTest, MessagesWhileBusyFromAFrameOrForAnotherPageAreDropped) {
    open(Client::Page::rules);
    const auto before = client->preferences();
    // A good list and a bad text, both from a frame other than the main one. Neither may act, and
    // the bad one may not even raise a problem.
    bridge->receive(goodRules, false);
    bridge->receive("junk", false);
    EXPECT_EQ(client->preferences(), before);
    EXPECT_EQ(client->problem(), std::nullopt);

    makeBusy();
    // A save, a change of page and two messages that would otherwise be refused: while a command
    // runs, all four are dropped without a word to the user.
    for (const auto& body : {goodRules, json::Value("back"), json::Value("junk"), json::Value(5)}) bridge->receive(body);
    EXPECT_EQ(client->preferences(), before);
    EXPECT_EQ(client->problem(), std::nullopt);
    EXPECT_EQ(client->page(), Client::Page::rules);
    // Frees the gate again, so that in the last part only the client's page can be the reason for
    // dropping a message.
    link.answer(snapshot(2));
    ASSERT_TRUE(processUntil([&] { return !client->busy(); }));

    client->setPage(Client::Page::settings);
    bridge->receive("junk");
    bridge->receive(goodRules);
    EXPECT_EQ(client->preferences(), before);
    EXPECT_EQ(client->problem(), std::nullopt);
}

// One message to the networks editor and whether it is to be accepted.
struct NetworksMessage {
    const char* name;
    // "$0" and "$1" stand for the ids of the two servers, "$x" for one that is not in the list.
    std::string body;
    bool accepted;
};

class NetworksMessages : public EditorBridgeTest, public ::testing::WithParamInterface<NetworksMessage> {
protected:
    std::string fill(std::string text) const {
        // The search starts from the beginning after each replacement, so a value must not contain
        // its own mark or the loop would not end. Each mark is 2 characters long, the length
        // replaced.
        for (auto [mark, value] : {std::pair{"$0", serverId(0)}, {"$1", serverId(1)}, {"$x", std::string(24, 'f')}})
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, 2, value);
        return text;
    }
};

// Like the rules test above, but the stored network already names a server that is not in the
// list, and a problem already stands.
TEST_P(NetworksMessages, AcceptedListsAreSavedAndEverythingElseIsRefused) {
    const auto& c = GetParam();
    auto p = subscribed();
    p.localNetworks = std::vector<LocalNetwork>{{"Старая", "10.9.0.0/16", true, {std::string(24, 'f')}}};
    storePreferences(p);
    open(Client::Page::networks);
    // An accepted list has to clear this problem, and a refused one has to replace it with its
    // own.
    client->setProblem(Failure::fetch);
    const auto before = client->preferences();
    const auto body = json::Value::parse(fill(c.body));
    bridge->receive(body);
    if (c.accepted) {
        std::vector<LocalNetwork> expected;
        for (const auto& item : body) expected.push_back(LocalNetwork::fromJson(item));
        ASSERT_TRUE(client->preferences().localNetworks);
        EXPECT_EQ(*client->preferences().localNetworks, expected);
        EXPECT_EQ(client->problem(), std::nullopt);
        EXPECT_EQ(store.document, client->preferences().encode());
    } else {
        EXPECT_EQ(client->preferences(), before);
        EXPECT_EQ(client->problem(), "Проверьте адреса локальных сетей и выбранные серверы.");
        EXPECT_EQ(surface.last()["error"], *client->problem());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Editor, NetworksMessages,
    ::testing::Values(
        NetworksMessage{"KnownServers",
                        R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":["$0","$1"]}])", true},
        NetworksMessage{"EmptyList", "[]", true},
        NetworksMessage{"UnchangedListClearsTheProblem",
                        R"([{"name":"Старая","cidr":"10.9.0.0/16","enabled":true,"servers":["$x"]}])", true},
        NetworksMessage{"KeptNetworkNamingAGoneServer",
                        R"([{"name":"Старая","cidr":"10.9.0.0/16","enabled":true,"servers":["$x"]},
                            {"name":"Новая","cidr":"192.168.1.0/24","enabled":false,"servers":["$1"]}])",
                        true},
        NetworksMessage{"EditedNetworkNamingAGoneServer",
                        R"([{"name":"Старая","cidr":"10.9.0.0/16","enabled":false,"servers":["$x"]}])", false},
        NetworksMessage{"NewNetworkNamingAnUnknownServer",
                        R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":["$x"]}])", false},
        NetworksMessage{"PublicNetwork", R"([{"name":"Офис","cidr":"8.8.8.0/24","enabled":true,"servers":["$0"]}])",
                        false},
        NetworksMessage{"NotCanonical", R"([{"name":"Офис","cidr":"192.168.10.1/24","enabled":true,"servers":["$0"]}])",
                        false},
        NetworksMessage{"WrongType", R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":"yes","servers":["$0"]}])",
                        false},
        NetworksMessage{"NotObjects", R"([1,2])", false},
        NetworksMessage{"OtherText", R"("rules")", false},
        NetworksMessage{"AnObject", R"({"name":"Офис"})", false},
        NetworksMessage{"NoServers", R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":[]}])",
                        false},
        NetworksMessage{"JustUnderTheLimit",
                        R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":["$0"],"note":")" +
                            std::string(EditorBridge::messageLimit - 120, 'x') + R"("}])",
                        true},
        NetworksMessage{"OverTheLimit",
                        R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":["$0"],"note":")" +
                            std::string(EditorBridge::messageLimit, 'x') + R"("}])",
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorBridgeTest, WithNoSavedNetworksAnUnknownServerIsRefused) {
    auto p = subscribed();
    // With no saved list, no network can count as kept, so the unknown server has nothing to
    // excuse it.
    p.localNetworks.reset();
    storePreferences(p);
    open(Client::Page::networks);
    bridge->receive(json::Value::parse(R"([{"name":"Офис","cidr":"192.168.10.0/24","enabled":true,"servers":[")" +
                                       std::string(24, 'f') + R"("]}])"));
    EXPECT_EQ(client->problem(), message(Failure::localNetwork));
    // The refusal must leave the list absent, not turn it into an empty one.
    EXPECT_FALSE(client->preferences().localNetworks);
}

}  // namespace
}  // namespace velmor::testing
