/*
 * Checks PanelModel over a real client from the harness, with a link and a store the test can
 * inspect. startSubscribed brings a test to a settled client with a subscription; the test then
 * acts through the model and compares what the client, the store or the link holds. Saving may
 * finish later, so settle runs before results that depend on it are read.
 */
#include "App/PanelModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "TestSupport/ClientHarness.h"

namespace velmor {
namespace {

using testing::snapshot;

class PanelModelTest : public testing::ClientHarness {
protected:
    void startSubscribed(const Snapshot& state) {
        storePreferences(subscribed());
        make();
        // Made before the state arrives, so it is connected when those changes come.
        model = std::make_unique<PanelModel>(*client);
        startWith(state);
        settle();
    }
    // Destroyed before the harness's client, to which it holds a reference.
    std::unique_ptr<PanelModel> model;
};

TEST_F(PanelModelTest, ReadsTheClientsFieldsAsTexts) {
    Snapshot state = snapshot(3);
    state.reason = "Сеть <b>недоступна</b>";
    state.hasGateway = true;
    startSubscribed(state);
    EXPECT_EQ(model->mode(), "stopped");
    EXPECT_EQ(model->protection(), "off");
    EXPECT_EQ(model->reason(), QString::fromUtf8("Сеть <b>недоступна</b>"));
    EXPECT_TRUE(model->hasGateway());
    EXPECT_TRUE(model->hasServers());
    EXPECT_TRUE(model->hasSelected());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->problem(), "");
    EXPECT_EQ(model->subscriptionHost(), "sub.example");
    EXPECT_EQ(model->connectionTitle().toStdString(), client->connection().title);
    EXPECT_EQ(model->connectionDetail().toStdString(), client->connection().detail);
}

TEST_F(PanelModelTest, PagesByNameAndUnknownNamesChangeNothing) {
    startSubscribed(snapshot(1));
    QSignalSpy changes(model.get(), &PanelModel::changed);
    model->setPage("protection");
    EXPECT_EQ(client->page(), Client::Page::protection);
    EXPECT_EQ(model->page(), "protection");
    // At least one: several client signals lead to the same changed.
    EXPECT_GE(changes.count(), 1);
    // The capital letter makes it no enum key, so the page stays.
    model->setPage("Settings");
    EXPECT_EQ(client->page(), Client::Page::protection);
    model->setRulesParent("protection");
    EXPECT_EQ(client->rulesParent, Client::Page::protection);
    model->setRulesParent("elsewhere");
    EXPECT_EQ(model->rulesParent(), "protection");
}

TEST_F(PanelModelTest, ThePickersChoiceGoesThroughTheModelsUpdate) {
    startSubscribed(snapshot(1));
    const std::size_t sent = link.sent.size();
    model->chooseProxy(false);  // already the choice: nothing happens
    EXPECT_FALSE(model->proxy());
    model->chooseProxy(true);  // stopped with the kill switch off: only saved
    settle();
    EXPECT_TRUE(model->proxy());
    // Read from the stored document, not from the client's memory.
    EXPECT_TRUE(Preferences::decode(*store.document).proxy);
    EXPECT_EQ(link.sent.size(), sent);
}

TEST_F(PanelModelTest, TheBrandButtonFlipsTheGatewayTakeOver) {
    startSubscribed(snapshot(1));
    // Guards the starting value, so that false below can only come from the flip.
    ASSERT_TRUE(model->autoGateway());
    model->flipAuto();
    settle();
    EXPECT_FALSE(model->autoGateway());
}

}  // namespace
}  // namespace velmor
