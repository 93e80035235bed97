// The rule update flow against a fake rules server, a fake store and the fake link.

#include "Model/RuleUpdateFlow.h"

#include <gtest/gtest.h>

#include "Model/Client.h"
#include "Support/Failure.h"
#include "TestSupport/ClientHarness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::processFor;
using testing::processUntil;
using testing::release;
using testing::snapshot;
using Phase = RuleNotice::Phase;
using Kind = RuleDownload::Error::Kind;

TEST(RuleNoticeRecord, WritesPhaseAndPercentAlwaysAndTheRestWhenPresent) {
    RuleNotice bare;
    // The whole text is compared, so the order of the keys is checked along with their presence.
    EXPECT_EQ(json::write(bare.toJson()), R"({"phase":"offline","percent":0})");
    // Positional values follow the field order: phase, reason, active, available, megabytes,
    // percent.
    RuleNotice full{Phase::downloading, "Загрузка прервалась", "№41", 42, "3,2", 30};
    EXPECT_EQ(json::write(full.toJson()),
              R"({"phase":"downloading","reason":"Загрузка прервалась","active":"№41","available":42,)"
              R"("megabytes":"3,2","percent":30})");
    EXPECT_EQ(RuleNotice::fromJson(json::parse(json::write(full.toJson()))), full);
    // Reading is strict: an unknown phase name is refused, and below, a missing percent is refused
    // too and does not default to 0.
    EXPECT_THROW(RuleNotice::fromJson(json::parse(R"({"phase":"later","percent":0})")), json::DecodeError);
    EXPECT_THROW(RuleNotice::fromJson(json::parse(R"({"phase":"idle"})")), json::DecodeError);
}

TEST(RuleNoticeRecord, MegabytesHaveOneDecimalAndAComma) {
    // 3.21 is cut to one decimal, with a comma.
    EXPECT_EQ(RuleNotice::megabytesText(3'210'000), "3,2");
    // 0.05 lies halfway and goes up to 0,1, while 0.04 on the next line goes down to 0,0.
    EXPECT_EQ(RuleNotice::megabytesText(50'000), "0,1");
    EXPECT_EQ(RuleNotice::megabytesText(40'000), "0,0");
    // Shows that a megabyte is 1,000,000 bytes: this size is 16.777 of those, but exactly 16 if
    // counted in units of 1,048,576.
    EXPECT_EQ(RuleNotice::megabytesText(16'777'216), "16,8");
}

// Drives the flow through the harness's client, with the fake server, store and link around it.
// Each change signal adds a copy of the notice to notices, so a test can check phases that have
// already passed.
class RuleFlow : public ClientHarness {
protected:
    std::vector<RuleNotice> notices;

    // The servers known and the first one selected, the service stopped.
    void begin(QStringList arguments = {}) {
        // The order matters: the servers are stored before the client is made, and the signal is
        // connected before the service's first state arrives, so the first notice change is
        // recorded as well.
        storePreferences(subscribed());
        make(std::move(arguments));
        QObject::connect(client.get(), &Client::ruleNoticeChanged, [this] { notices.push_back(client->ruleNotice()); });
        startWith(snapshot(1));
    }

    // A tunnel on the server that begin() selects, which is what the flow needs before it uses the
    // port. Repeating the same revision and port keeps the session; a new revision resets it.
    Snapshot connected(std::uint64_t revision, std::optional<std::int64_t> port = 2080, Mode mode = Mode::vpn) {
        Snapshot s = snapshot(revision, mode);
        s.serverID = subscriptionServers.front().id();
        s.rulesPort = port;
        return s;
    }

    const RuleNotice& notice() const { return client->ruleNotice(); }
    bool reaches(Phase phase) {
        return processUntil([&] { return notice().phase == phase; });
    }
    // The staging request the flow sent, answered with `state`.
    const Action::StageRules* staging() {
        // Null when no call arrives or when the call is another action. The pointer leads into the
        // front pending request, so tests read it before they answer.
        if (!link.waitForCall()) return nullptr;
        return std::get_if<Action::StageRules>(&link.pending.front().request.action.value);
    }
};

// A reason is expected only in the rows where a tunnel is up, and the test also uses its presence
// to tell those rows apart.
struct NoPortRow {
    std::string name;
    Snapshot state;
    Phase phase;
    std::optional<std::string> reason;
};

class RuleFlowWithoutPort : public RuleFlow, public ::testing::WithParamInterface<NoPortRow> {};

TEST_P(RuleFlowWithoutPort, ChecksNothingAndSaysWhy) {
    begin({"--connect", "--update-rules"});
    readWith(GetParam().state);
    // Gives a check started by mistake the time to show up before the counts are read.
    processFor(20ms);
    EXPECT_EQ(notice().phase, GetParam().phase);
    EXPECT_EQ(notice().reason, GetParam().reason);
    EXPECT_EQ(notice().active, "от 17.12");
    EXPECT_FALSE(notice().available);
    EXPECT_EQ(rules->descriptors, 0);
    // A tunnel without a port uses up the one download the launch asked for.
    EXPECT_EQ(client->downloadOnConnect, !GetParam().reason.has_value());
    // An explicit request gets no further: request() stops at a client that is not active or at
    // the missing port.
    client->requestRules(true);
    processFor(20ms);
    EXPECT_EQ(rules->descriptors, 0);
}

Snapshot onOtherServer() {
    Snapshot s = snapshot(2, Mode::vpn);
    // A made-up id that differs from the selected server's, so the port set below must be ignored.
    s.serverID = std::string(24, 'e');
    s.rulesPort = 2080;
    return s;
}

// Proxy mode counts as a tunnel that is up, so leaving rulesPort unset gives the failed phase and
// not offline.
Snapshot withoutPort() {
    Snapshot s = snapshot(2, Mode::proxy);
    s.serverID = testing::endpoint("a.example").id();
    return s;
}

// The first three rows have no tunnel up and so give no reason. The last two have one but no
// usable port: one state reports none, the other belongs to a server that is not selected.
INSTANTIATE_TEST_SUITE_P(
    States, RuleFlowWithoutPort,
    ::testing::Values(NoPortRow{"Stopped", snapshot(2), Phase::offline, std::nullopt},
                      NoPortRow{"Paused", snapshot(2, Mode::paused), Phase::offline, std::nullopt},
                      NoPortRow{"Gateway", snapshot(2, Mode::gateway), Phase::gateway, std::nullopt},
                      NoPortRow{"TunnelWithoutPort", withoutPort(), Phase::failed, "Туннель ещё не готов"},
                      NoPortRow{"TunnelOnAnotherServer", onOtherServer(), Phase::failed, "Туннель ещё не готов"}),
    [](const auto& info) { return info.param.name; });

// active is what the store holds before the start, and label is the text the notice must show for
// it.
struct UnconfiguredRow {
    std::string name;
    Snapshot state;
    std::optional<RuleRelease> active;
    std::string label;
};

class RuleFlowWithoutService : public RuleFlow, public ::testing::WithParamInterface<UnconfiguredRow> {};

// A build given no rules service never asks one: the package it has stays current, in every
// state and whatever the page asks.
TEST_P(RuleFlowWithoutService, ChecksNothingAndShowsThePackageInUseAsCurrent) {
    rules->serviceConfigured = false;
    // A release is ready on the fake server, so the zero counts below prove that it was not asked,
    // and not merely that it had nothing to give.
    rules->script(release(42));
    ruleStore->active = GetParam().active;
    begin({"--connect", "--update-rules"});
    readWith(GetParam().state);
    processFor(20ms);
    // Comparing the whole notice also proves that no reason, serial or size is shown.
    EXPECT_EQ(notice(), (RuleNotice{Phase::current, std::nullopt, GetParam().label, std::nullopt, std::nullopt, 0}));
    client->requestRules(true);
    client->requestRules(false);
    processFor(20ms);
    EXPECT_EQ(notice().phase, Phase::current);
    EXPECT_EQ(rules->descriptors, 0);
    EXPECT_EQ(rules->archives, 0);
    for (const auto& request : link.sent) EXPECT_NE(request.action.name(), "stageRules");
}

// Built outside the fixture, because the parameter table needs its states before any test object
// exists.
Snapshot withPort() {
    Snapshot s = snapshot(2, Mode::vpn);
    s.serverID = testing::endpoint("a.example").id();
    s.rulesPort = 2080;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    States, RuleFlowWithoutService,
    ::testing::Values(UnconfiguredRow{"Stopped", snapshot(2), std::nullopt, "от 17.12"},
                      UnconfiguredRow{"TunnelWithItsPort", withPort(), std::nullopt, "от 17.12"},
                      UnconfiguredRow{"TunnelWithAnInstalledRelease", withPort(), release(41), "№41"},
                      UnconfiguredRow{"Gateway", snapshot(2, Mode::gateway), std::nullopt, "от 17.12"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuleFlow, AskingWithATunnelButNoPortReadsTheStateAgain) {
    begin();
    readWith(withoutPort());
    // Counted after the first read, so the final comparison proves that the request caused exactly
    // one more.
    const std::size_t sent = link.sent.size();
    client->requestRules(false);
    // The read is queued by request(), so it appears only once events are processed.
    ASSERT_TRUE(link.waitForCall());
    EXPECT_EQ(lastAction(), "read");
    EXPECT_EQ(link.sent.size(), sent + 1);
}

TEST_F(RuleFlow, ANewerReleaseIsOfferedThroughTheTunnelPort) {
    ruleStore->active = release(41);
    rules->script(release(42));
    begin();
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(notice(), (RuleNotice{Phase::idle, std::nullopt, "№41", 42, "3,2", 0}));
    EXPECT_EQ(rules->port, 2080);
    EXPECT_EQ(rules->archives, 0);
    // The idle notice is the last one recorded, so the one before it shows what was published when
    // the check began.
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[notices.size() - 2].phase, Phase::checking);
    for (const auto& request : link.sent) EXPECT_NE(request.action.name(), "stageRules");
}

TEST_F(RuleFlow, AfterConnectAndUpdateRulesTheFirstCheckDownloadsStagesAndTheNextOnlyOffers) {
    // The 5 after the 10 stands for a report that goes backwards, which the flow must drop.
    rules->script(release(42), "archive-bytes", {10, 5, 30});
    // Holding the archive keeps the flow in the downloading phase long enough to look at its
    // progress.
    rules->holdArchives();
    begin({"--connect", "--update-rules"});
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::downloading));
    ASSERT_TRUE(processUntil([&] { return rules->archiveStarted.load(); }));
    ASSERT_TRUE(processUntil([&] { return notice().percent == 30; }));
    std::vector<std::int64_t> percents;
    // The leading 0 comes from the notice published as the download begins, before any report.
    for (const auto& n : notices)
        if (n.phase == Phase::downloading) percents.push_back(n.percent);
    EXPECT_EQ(percents, (std::vector<std::int64_t>{0, 10, 30}));  // never going down

    rules->release();
    ASSERT_TRUE(reaches(Phase::verifying));
    // The verifying notice is built afresh, so the 30 reached by the download does not stay.
    EXPECT_EQ(notice().percent, 0);
    EXPECT_EQ(notice().available, 42);
    const auto* stage = staging();
    ASSERT_NE(stage, nullptr);
    // The service is handed the descriptor's bytes as they were received, together with the
    // archive.
    EXPECT_EQ(std::string(stage->envelope.begin(), stage->envelope.end()), testing::descriptorBytes(release(42)));
    EXPECT_EQ(std::string(stage->archive.begin(), stage->archive.end()), "archive-bytes");
    EXPECT_EQ(link.pending.front().request.revision, 2u);
    // Must be set before the answer: the flow reads the store when the reply arrives and accepts
    // only this release as pending.
    ruleStore->staged = release(42);
    Snapshot staged = connected(2);
    // Makes the reply differ from the client's state, so the comparison below would notice if the
    // client took it over.
    staged.reason = "staged";
    link.answer(staged);
    ASSERT_TRUE(reaches(Phase::prepared));
    EXPECT_EQ(notice().available, 42);
    // The staging reply is not the client's state.
    EXPECT_EQ(client->state(), connected(2));
    EXPECT_FALSE(client->problem());

    // Same revision and port: the next check waits a day, and then only offers.
    rules->script(release(43));
    // One second short of the 86,400 that a repeat check needs. The clock is the test's own, so
    // nothing really waits.
    now += 86'399s;
    readWith(connected(2));
    processFor(20ms);
    EXPECT_EQ(rules->descriptors, 1);
    now += 1s;
    readWith(connected(2));
    // The launch flag was spent on 42, so 43 is newer than the staged release but is only offered.
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(notice().available, 43);
    EXPECT_EQ(rules->archives, 1);
}

TEST_F(RuleFlow, UpdateRulesAloneOnlyOffers) {
    rules->script(release(42));
    begin({"--update-rules"});
    // The option has no effect on its own: the unasked download also needs the connect option.
    EXPECT_FALSE(client->downloadOnConnect);
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(rules->archives, 0);
}

TEST_F(RuleFlow, TheOfferedSerialIsDownloadedWhenAskedFor) {
    rules->script(release(42));
    begin();
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    client->requestRules(true);
    // request() publishes this notice before it returns, so no events need to be processed first.
    EXPECT_EQ(notice().phase, Phase::checking);
    EXPECT_EQ(notice().available, 42);
    ASSERT_NE(staging(), nullptr);
    // The store has to show the release before the reply is answered, or the hand-over counts as
    // failed.
    ruleStore->staged = release(42);
    link.answer(connected(2));
    ASSERT_TRUE(reaches(Phase::prepared));
    EXPECT_EQ(rules->archives, 1);
}

TEST_F(RuleFlow, ASerialNoLongerOfferedIsOfferedAnewNotDownloaded) {
    rules->script(release(42));
    begin();
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    // The notice still offers 42, so the request below asks for 42 and meets 43, which does not
    // match.
    rules->script(release(43));
    client->requestRules(true);
    // The request has already moved the phase to checking, so this waits for the new offer and not
    // the old one.
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(notice().available, 43);
    EXPECT_EQ(rules->archives, 0);
}

TEST_F(RuleFlow, ANewRevisionDuringADownloadEndsItUnseenAndChecksAtOnce) {
    // No progress is scripted for the held download, so any percent seen later could only come
    // from a second one.
    rules->script(release(42), "archive-bytes", {});
    rules->holdArchives();
    begin({"--connect", "--update-rules"});
    readWith(connected(2));
    ASSERT_TRUE(processUntil([&] { return rules->archiveStarted.load(); }));
    // The 50 would show up in the notice if the new check downloaded instead of offering.
    rules->script(release(42), "archive-bytes", {50});
    readWith(connected(3));
    // The held download was told to stop; the new check offers (the one unasked download is spent).
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(rules->descriptors, 2);
    // Lets the cancelled worker return at last. Its result must change neither the notice nor the
    // link.
    rules->release();
    processFor(50ms);
    EXPECT_EQ(notice().phase, Phase::idle);
    EXPECT_EQ(notice().percent, 0);
    for (const auto& request : link.sent) EXPECT_NE(request.action.name(), "stageRules");
}

// active and staged describe the store before the check, and offered is what the server then
// names.
struct KnownRow {
    std::string name;
    std::optional<RuleRelease> active, staged;
    RuleRelease offered;
    Phase phase;
    std::optional<std::string> reason;
};

class RuleFlowComparison : public RuleFlow, public ::testing::WithParamInterface<KnownRow> {};

TEST_P(RuleFlowComparison, AgainstTheKnownRelease) {
    ruleStore->active = GetParam().active;
    ruleStore->staged = GetParam().staged;
    rules->script(GetParam().offered);
    // With these options the check may download unasked, so the zero archive count is due to the
    // comparison alone.
    begin({"--connect", "--update-rules"});
    readWith(connected(2));
    ASSERT_TRUE(reaches(GetParam().phase));
    EXPECT_EQ(notice().reason, GetParam().reason);
    EXPECT_EQ(rules->archives, 0);
}

// Keeps the serial and changes only the digest, which is enough to make the two releases unequal.
RuleRelease otherContents(RuleRelease r) {
    r.sha256 = std::string(64, 'b');
    return r;
}

// In the row below the staged one, 41 is newer than the active 40 yet still refused, since the
// staged 42 is the base. The last row shows that an equal serial alone does not count as the same
// release.
INSTANTIATE_TEST_SUITE_P(
    Releases, RuleFlowComparison,
    ::testing::Values(KnownRow{"TheStagedOne", release(41), release(42), release(42), Phase::prepared, std::nullopt},
                      KnownRow{"TheActiveOne", release(42), std::nullopt, release(42), Phase::current, std::nullopt},
                      KnownRow{"ALowerSerial", release(42), std::nullopt, release(41), Phase::failed,
                               "Версия пакета не совпадает"},
                      KnownRow{"BelowTheStagedOne", release(40), release(42), release(41), Phase::failed,
                               "Версия пакета не совпадает"},
                      KnownRow{"TheSameSerialChanged", release(42), std::nullopt, otherContents(release(42)),
                               Phase::failed, "Версия пакета не совпадает"}),
    [](const auto& info) { return info.param.name; });

// inArchive says which of the two server calls throws the error: the archive download or the
// descriptor before it.
struct DownloadErrorRow {
    std::string name;
    RuleDownload::Error error;
    bool inArchive;
    Phase phase;
    std::string reason;
};

class RuleFlowDownloadError : public RuleFlow, public ::testing::WithParamInterface<DownloadErrorRow> {};

TEST_P(RuleFlowDownloadError, StaysInTheNotice) {
    const auto& row = GetParam();
    if (row.inArchive)
        rules->script(release(42), row.error);
    else
        rules->script(row.error);
    begin();
    readWith(connected(2));
    // Without the launch options nothing is downloaded unasked, so an archive error needs an offer
    // first and then a request for it.
    if (row.inArchive) {
        ASSERT_TRUE(reaches(Phase::idle));
        client->requestRules(true);
    }
    // Taken before the failure is awaited, so a line logged for it would change the count.
    const std::size_t lines = log.lines.size();
    ASSERT_TRUE(reaches(row.phase));
    EXPECT_EQ(notice().reason, row.reason);
    // A failed notice keeps only a serial the user asked for. The descriptor rows fail in a check
    // nobody asked for, so theirs is empty.
    EXPECT_EQ(notice().available, row.inArchive ? std::optional<std::int64_t>(42) : std::nullopt);
    EXPECT_FALSE(notice().megabytes);
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(client->state(), connected(2));
    EXPECT_EQ(log.lines.size(), lines);
}

// Only the 401 and 403 answers count as a refusal and give the unavailable phase; 404 and the rest
// are ordinary failures.
INSTANTIATE_TEST_SUITE_P(
    Errors, RuleFlowDownloadError,
    ::testing::Values(
        DownloadErrorRow{"Forbidden", RuleDownload::Error::http(403), false, Phase::unavailable, "Доступ запрещён (403)"},
        DownloadErrorRow{"Unauthorized", RuleDownload::Error::http(401), false, Phase::unavailable,
                         "Доступ запрещён (401)"},
        DownloadErrorRow{"NotFound", RuleDownload::Error::http(404), false, Phase::failed, "Служба не найдена (404)"},
        DownloadErrorRow{"Timeout", RuleDownload::Error(Kind::timeout), false, Phase::failed,
                         "Сервер не ответил вовремя"},
        DownloadErrorRow{"Signature", RuleDownload::Error(Kind::signature), false, Phase::failed,
                         "Подпись выпуска неверна"},
        DownloadErrorRow{"ArchiveInterrupted", RuleDownload::Error(Kind::interrupted), true, Phase::failed,
                         "Загрузка прервалась"},
        DownloadErrorRow{"ArchiveDigest", RuleDownload::Error(Kind::archive), true, Phase::failed, "Архив повреждён"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuleFlow, AfterAFailureTheNextCheckComesInFifteenMinutes) {
    rules->script(RuleDownload::Error(Kind::proxy));
    begin();
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::failed));
    EXPECT_EQ(notice().reason, "Нет связи через VPN");
    // One second short of the 900 that apply after a failure; the second added below reaches the
    // limit exactly.
    now += 899s;
    readWith(connected(2));
    processFor(20ms);
    EXPECT_EQ(rules->descriptors, 1);
    // Scripted before the clock moves on, so the second check finds a release and leaves the
    // failed phase.
    rules->script(release(42));
    now += 1s;
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(rules->descriptors, 2);
}

// answer plays both sides of the hand-over: what the store shows afterwards and what the service
// replies.
struct StagingRow {
    std::string name;
    std::function<void(testing::FakeLink&, testing::FakeRuleShelf&, const Snapshot&)> answer;
};

class RuleFlowStaging : public RuleFlow, public ::testing::WithParamInterface<StagingRow> {};

TEST_P(RuleFlowStaging, ARefusedOrLostHandOverFailsTheNoticeOnly) {
    rules->script(release(42));
    begin({"--connect", "--update-rules"});
    readWith(connected(2));
    // Makes sure that the hand-over was sent before the row answers it.
    ASSERT_NE(staging(), nullptr);
    GetParam().answer(link, *ruleStore, connected(2));
    ASSERT_TRUE(reaches(Phase::failed));
    EXPECT_EQ(notice().reason, "Не удалось сохранить пакет");
    EXPECT_FALSE(client->problem());
    EXPECT_EQ(client->state(), connected(2));
}

// In the first two rows the store holds the right release, so the error or the moved revision
// alone causes the failure. In the third the reply is in order but the store shows 41. In the last
// no reply comes, and the verifying phase turns that into the same text.
INSTANTIATE_TEST_SUITE_P(
    Replies, RuleFlowStaging,
    ::testing::Values(
        StagingRow{"RefusedWithAnError",
                   [](auto& link, auto& shelf, const Snapshot& s) {
                       shelf.staged = release(42);
                       link.answer(s, Failure::rules);
                   }},
        StagingRow{"ARevisionMoved",
                   [](auto& link, auto& shelf, Snapshot s) {
                       shelf.staged = release(42);
                       s.revision = 3;
                       link.answer(s);
                   }},
        StagingRow{"TheStoreStagedAnother",
                   [](auto& link, auto& shelf, const Snapshot& s) {
                       shelf.staged = release(41);
                       link.answer(s);
                   }},
        StagingRow{"TheServiceUnreachable", [](auto& link, auto&, const Snapshot&) { link.fail(); }}),
    [](const auto& info) { return info.param.name; });

// folder tells whether the fake store has a folder for the rules in use, which matters only when
// active is empty.
struct LabelRow {
    std::string name;
    std::optional<RuleRelease> active;
    bool folder;
    std::optional<std::string> label;
};

class RuleFlowLabel : public RuleFlow, public ::testing::WithParamInterface<LabelRow> {};

TEST_P(RuleFlowLabel, NamesTheReleaseInUse) {
    ruleStore->active = GetParam().active;
    ruleStore->folder = GetParam().folder;
    begin();
    // No tunnel is needed for the label: the offline notice carries it too.
    EXPECT_EQ(notice().phase, Phase::offline);
    EXPECT_EQ(notice().active, GetParam().label);
}

// A release gives its serial, a folder without a release gives the built-in label, and neither
// gives no label at all.
INSTANTIATE_TEST_SUITE_P(Store, RuleFlowLabel,
                         ::testing::Values(LabelRow{"ARelease", release(42), true, "№42"},
                                           LabelRow{"TheBuiltInRules", std::nullopt, true, "от 17.12"},
                                           LabelRow{"Nothing", std::nullopt, false, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RuleFlow, TheNoticeIsAPublishedFieldReadByName) {
    rules->script(release(42));
    begin();
    int changes = 0;
    // Connected after begin(), so the offline notice from the start is not counted.
    QObject::connect(client.get(), &Client::ruleNoticeChanged, [&] { ++changes; });
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(changes, 2);  // checking, then idle
    // Reading by name goes through Qt's property system, so the notice must also survive the trip
    // through a QVariant.
    EXPECT_EQ(client->property("ruleNotice").value<RuleNotice>(), notice());
}

TEST_F(RuleFlow, NothingInTheStoreCountsAnyReleaseAsNewer) {
    // With no release and no folder there is nothing to name or to compare with, so even serial 1
    // is offered.
    ruleStore->folder = false;
    rules->script(release(1));
    begin();
    readWith(connected(2));
    ASSERT_TRUE(reaches(Phase::idle));
    EXPECT_EQ(notice().available, 1);
    EXPECT_FALSE(notice().active);
}

}  // namespace
}  // namespace velmor
