// The panel's lists in the real panel window over a real client: a change of the client's state
// changes only the rows it touches, so the server list keeps its scroll position when a row is
// chosen, and the kill-switch rows live on to animate a new current mode.

#include <QApplication>
#include <QPointer>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "App/PanelWindowHarness.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

class PanelWindowTest : public PanelWindowHarness {
protected:
    void SetUp() override {
        subscriptionServers.clear();
        for (int i = 0; i < 8; ++i) subscriptionServers.push_back(endpoint("s" + std::to_string(i) + ".example"));
    }
};

TEST_F(PanelWindowTest, ChoosingAServerFarDownKeepsTheListWhereItWasScrolled) {
    ASSERT_NO_FATAL_FAILURE(openPanel(subscribed(), snapshot(1)));
    auto* rows = find(QStringLiteral("rows"));
    ASSERT_NE(rows, nullptr);
    const qreal bottom = rows->property("contentHeight").toReal() - rows->height();
    ASSERT_GT(bottom, 39);
    rows->setProperty("contentY", bottom);
    QPointer<QQuickItem> row;
    ASSERT_TRUE(processUntil([&] { return (row = find(QStringLiteral("server7"))) && row->isVisible(); }));

    input.click(centre(row));
    const std::string chosen = subscriptionServers[7].id();
    ASSERT_TRUE(processUntil([&] { return client->preferences().selected == chosen; }, 10s));
    processFor(300ms);
    EXPECT_TRUE(row) << "the chosen row was built anew";
    EXPECT_EQ(rows->property("contentY").toReal(), bottom);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->property("chosen").toBool());
    EXPECT_FALSE(find(QStringLiteral("server0"))->property("chosen").toBool());
}

TEST_F(PanelWindowTest, AStateChangeLeavesTheKillSwitchRowsInPlaceAndMovesTheCurrentOne) {
    Preferences stored = subscribed();
    stored.protectedServers = subscriptionServers;
    ASSERT_NO_FATAL_FAILURE(openPanel(stored, snapshot(1, Mode::stopped, ProtectionMode::smart)));
    client->setPage(Client::Page::protection);
    QPointer<QQuickItem> smart, strict;
    ASSERT_TRUE(processUntil([&] {
        smart = find(QStringLiteral("mode_smart"));
        strict = find(QStringLiteral("mode_strict"));
        return smart && strict && smart->isVisible();
    }));
    ASSERT_TRUE(smart->property("current").toBool());

    readWith(snapshot(2, Mode::stopped, ProtectionMode::strict));
    processFor(50ms);
    ASSERT_TRUE(smart && strict) << "the rows were built anew";
    EXPECT_FALSE(smart->property("current").toBool());
    EXPECT_TRUE(strict->property("current").toBool());
    // The new current row's tint is on its way, not there at once.
    const QColor midway = strict->property("color").value<QColor>();
    ASSERT_TRUE(processUntil([&] { return strict->property("color").value<QColor>() != midway; }, 2s));
}

}  // namespace
}  // namespace velmor::testing
