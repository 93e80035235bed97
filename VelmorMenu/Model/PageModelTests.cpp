/*
 * Runs the page model against a real client whose service link, clipboard and stored preferences
 * come from the harness. Tests press commands on the model and check the client, the sent messages
 * or the values read back. Effects that need the event loop are awaited with `processUntil`, while
 * checks made without it see the state right after the call.
 */
#include "Model/PageModel.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QMetaProperty>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "TestSupport/ClientHarness.h"

namespace velmor::testing {
namespace {

class PageModelTest : public ClientHarness {
protected:
    // Declared in the derived class, so it is destroyed before the harness members it refers to,
    // the client and the clipboard.
    std::unique_ptr<PageModel> pages;

    void startStopped(ProtectionMode protection = ProtectionMode::off) {
        Preferences stored = subscribed();
        // While armed, the servers come from the list kept with the kill switch.
        if (protection != ProtectionMode::off) stored.protectedServers = subscriptionServers;
        storePreferences(stored);
        make();
        startWith(snapshot(1, Mode::stopped, protection));
        // Built last: the constructor takes the client by reference and fills its rows from the
        // state just read.
        pages = std::make_unique<PageModel>(*client, &clipboard);
    }

    // Connected over the whole machine since `since` (the service's clock); the state it read.
    Snapshot startConnectedSince(double since) {
        storePreferences(subscribed());
        make();
        Snapshot state = snapshot(1, Mode::vpn);
        state.since = since;
        startWith(state);
        pages = std::make_unique<PageModel>(*client, &clipboard);
        // Returned so that a test can change one field and feed the same state in again.
        return state;
    }
};

TEST_F(PageModelTest, CopyPutsTheAddressOnTheClipboardAndTheDoneTitleLeavesAfterItsDelay) {
    startStopped();
    pages->copyAddress("HTTP");
    EXPECT_EQ(clipboard.content, "http://127.0.0.1:8082");
    // The event loop has not run since the press, so the reset timer cannot have fired yet.
    EXPECT_EQ(pages->copyTitle("HTTP"), "Готово");
    EXPECT_EQ(pages->copyTitle("SOCKS5"), "SOCKS5");
    ASSERT_TRUE(processUntil([&] { return client->copied().isEmpty(); }));
    EXPECT_EQ(pages->copyTitle("HTTP"), "HTTP");
}

TEST_F(PageModelTest, AnEarlierResetLeavesTheOtherButtonsDone) {
    startStopped();
    pages->copyAddress("HTTP");
    // 500 ms is shorter than the 820 ms the mark stays, so the second press falls while the HTTP
    // reset is still pending.
    QTimer::singleShot(500, [&] { pages->copyAddress("SOCKS5"); });
    ASSERT_TRUE(processUntil([&] { return client->copied() == "SOCKS5"; }));
    EXPECT_EQ(clipboard.content, "socks5://127.0.0.1:8082");
    // The HTTP reset comes due 320 ms after the switch and must leave SOCKS5 alone.
    QElapsedTimer clock;
    // Watching for 450 ms after the switch covers the HTTP reset at about 320 ms and ends well
    // before SOCKS5's own reset at 820 ms.
    clock.start();
    ASSERT_TRUE(processUntil([&] { return clock.elapsed() > 450; }));
    EXPECT_EQ(client->copied(), "SOCKS5");
    ASSERT_TRUE(processUntil([&] { return client->copied().isEmpty(); }));
}

TEST_F(PageModelTest, OffWhileArmedOnlyAsksAndSmartFromOffSends) {
    startStopped(ProtectionMode::smart);
    // Starting the client may already have sent messages, so the checks compare with this count
    // instead of zero.
    std::size_t before = link.sent.size();
    pages->tapMode("off", false);
    EXPECT_TRUE(client->confirmDisable());
    EXPECT_EQ(link.sent.size(), before);
    EXPECT_EQ(pages->block(), "offConfirmation");

    // Pressing the row of the mode already in force takes the question back and sends nothing.
    pages->tapMode("smart", true);
    EXPECT_FALSE(client->confirmDisable());
    EXPECT_EQ(link.sent.size(), before);

    pages->tapMode("strict", false);
    ASSERT_TRUE(processUntil([&] { return link.sent.size() > before; }));
    EXPECT_EQ(lastAction(), "protect");
    // No reply has been given, so the command is still pending and shows the mode it asked for.
    // The assertion guards the dereference on the next line.
    ASSERT_TRUE(client->busy());
    EXPECT_EQ(client->busy()->protection, ProtectionMode::strict);
}

TEST_F(PageModelTest, RowsListTheModesInOrderWithTheCurrentOne) {
    startStopped(ProtectionMode::strict);
    RowList& rows = *pages->modeRows();
    // Stops the test here if the count is wrong, since the lines below read rows up to index 2.
    ASSERT_EQ(rows.count(), 3);
    EXPECT_EQ(rows.row(0)["mode"], "smart");
    EXPECT_EQ(rows.row(1)["title"], "Строгий");
    EXPECT_TRUE(rows.row(1)["current"].toBool());
    EXPECT_EQ(rows.row(2)["description"], "Приложения могут выйти в интернет напрямую, в обход VPN.");
}

TEST_F(PageModelTest, ChoosingARowByIdSelectsThatServer) {
    startStopped();
    auto second = subscriptionServers[1];
    pages->choose(QString::fromStdString(second.id()));
    // The choice shows up in the stored preferences, and the row flags checked next must have
    // followed it without a new model being built.
    ASSERT_TRUE(processUntil([&] { return client->preferences().selected == second.id(); }));
    RowList& rows = *pages->serverRows();
    ASSERT_EQ(rows.count(), 2);
    EXPECT_FALSE(rows.row(0)["chosen"].toBool());
    EXPECT_TRUE(rows.row(1)["chosen"].toBool());
    // An unknown id must leave the earlier choice in place, not clear it.
    pages->choose("no such server");
    EXPECT_EQ(client->preferences().selected, second.id());
}

TEST_F(PageModelTest, RulesOpenWithTheirParent) {
    startStopped();
    pages->openRules("protection");
    EXPECT_EQ(client->rulesParent, Client::Page::protection);
    EXPECT_EQ(client->page(), Client::Page::rules);
    pages->openRules("settings");
    EXPECT_EQ(client->rulesParent, Client::Page::settings);
}

TEST_F(PageModelTest, ElapsedCountsFromTheServiceOriginAndNeverBelowZero) {
    startConnectedSince(800000000);
    // The inverse of the conversion in `elapsed`: takes a time on the service's clock and gives
    // the desktop time for the same moment.
    auto at = [](double serviceSeconds) {
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((serviceSeconds + 978307200) * 1000), QTimeZone::utc());
    };
    // 3725.7 seconds are 1 hour, 2 minutes and 5.7 seconds; the fraction is dropped, not rounded
    // up.
    EXPECT_EQ(pages->elapsed(at(800003725.7), pages->since(), pages->words()), "01:02:05");
    // Here the desktop clock is 1000 seconds behind the start, and the time stays at zero.
    EXPECT_EQ(pages->elapsed(at(799999000), pages->since(), pages->words()), "00:00:00");
    client->toggleTime();
    EXPECT_EQ(pages->elapsed(at(800003725), pages->since(), pages->words()), "1 ч 2 мин 5 с");
}

// The panel's binding passes what the elapsed time depends on besides the clock, so both must be
// announced when they change.
TEST_F(PageModelTest, ANewFormatOrStartOfTheElapsedTimeIsAnnounced) {
    Snapshot state = startConnectedSince(800000000);
    int announced = 0;
    QObject::connect(pages.get(), &PageModel::changed, [&] { ++announced; });
    const QMetaObject* meta = pages->metaObject();
    // A property that was renamed or removed fails here as well: its index is -1, and the invalid
    // property it yields has no change signal.
    for (const char* name : {"since", "words"})
        EXPECT_TRUE(meta->property(meta->indexOfProperty(name)).hasNotifySignal()) << name;

    client->toggleTime();
    // The toggle must announce exactly once, whereas the state read below may set off several
    // signals, so there only an increase is checked.
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(pages->property("words").toBool());
    state.since = 800003600;
    readWith(state);
    EXPECT_GT(announced, 1);
    EXPECT_EQ(pages->property("since").toDouble(), 800003600);
}

// The last check shows hours and minutes, whatever locale the desktop runs in.
class PageModelLastCheck : public PageModelTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The default locale is set before the test body builds the model. It applies to the whole
    // process, so `TearDown` puts the system's back for the tests that follow.
    void SetUp() override { QLocale::setDefault(QLocale(QString::fromLatin1(GetParam()))); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_P(PageModelLastCheck, OnlyWhileUnreachableAfterAReply) {
    startStopped();
    // The service is reachable here, so the line stays empty.
    EXPECT_EQ(pages->lastCheck(), "");
    readFailing();
    ASSERT_EQ(client->state().mode, Mode::unavailable);
    ASSERT_FALSE(client->lastUpdate().isNull());
    // The expected text uses a fixed pattern, not a locale, so a 12-hour form under "en_US" would
    // fail.
    EXPECT_EQ(pages->lastCheck(), "Последняя проверка в " + client->lastUpdate().time().toString("HH:mm"));
    EXPECT_EQ(pages->serviceStatusSymbol(), "network.slash");
    EXPECT_FALSE(pages->powerEnabled());
}

INSTANTIATE_TEST_SUITE_P(Locales, PageModelLastCheck, ::testing::Values("C", "en_US", "ru_RU", "de_DE"),
                         [](const auto& info) {
                             // Gives each case a readable suffix, for example "Plain" for the "C"
                             // locale and "ru_RU" for itself.
                             std::string name = info.param;
                             return name == "C" ? std::string("Plain") : name;
                         });

TEST_F(PageModelTest, AnyPublishedChangeIsAnnounced) {
    startStopped();
    int announced = 0;
    QObject::connect(pages.get(), &PageModel::changed, [&] { ++announced; });
    client->setConfirmDisable(true);
    client->setCopied("HTTP");
    // A lower bound: two changes must give at least two announcements, and further ones are
    // allowed.
    EXPECT_GE(announced, 2);
}

}  // namespace
}  // namespace velmor::testing
