// The editors in the real browser engine: each page loads from the application's resources, gets
// the client's state, and what it posts reaches the client (a real one, behind a fake link).

#include "Editors/Host/EditorHost.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "TestSupport/ClientHarness.h"

namespace velmor::testing {
namespace {

class EditorHostTest : public ClientHarness {
protected:
    std::unique_ptr<EditorHost> host;
    std::unique_ptr<QWebEngineView> view;

    void SetUp() override {
        storePreferences(edited());
        startWith(snapshot(1));
    }

    // The view shows a page that the host owns, so it has to go first.
    void TearDown() override {
        view.reset();
        host.reset();
    }

    void open(Client::Page page) {
        client->setPage(page);
        host = std::make_unique<EditorHost>(*client);
        view = std::make_unique<QWebEngineView>();
        // The view does not take ownership of the page.
        view->setPage(&host->page());
        view->resize(326, 420);
        view->show();
    }

    // The page's answer to a script, waited for.
    QVariant evaluate(const QString& script) {
        // The answer arrives later, through a callback that writes to these locals, so the
        // function must not return before it has come. If none comes within 30 seconds, the test
        // fails and an invalid QVariant is returned.
        QVariant result;
        bool done = false;
        host->page().runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(processUntil([&] { return done; }, std::chrono::seconds(30)));
        return result;
    }

    // Waits until the page shows `text`, as text or as the value of a field.
    bool shows(const QString& text) {
        // Polls, because the page draws its state some time after the load: 50 tries with 100 ms
        // between them, so at least 5 seconds before giving up.
        for (int i = 0; i < 50; ++i) {
            // innerText leaves out what stands in input fields, so their values are added. Before
            // there is a body the script gives an empty text, which counts as not yet shown.
            if (evaluate(QStringLiteral("document.body ? document.body.innerText + ' ' + "
                                         "Array.from(document.querySelectorAll('input, select'), (e) => e.value).join(' ') : ''")).toString().contains(text))
                return true;
            processFor(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the page at " << host->page().url().toString().toStdString() << " shows: "
                      << evaluate(QStringLiteral("document.documentElement.outerHTML")).toString().left(400).toStdString();
        return false;
    }
};

TEST_F(EditorHostTest, RulesPageGetsItsStateAndAPostedListIsSaved) {
    open(Client::Page::rules);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    EXPECT_EQ(host->page().url(), EditorNavigation::address(Client::Page::rules));
    EXPECT_EQ(evaluate(QStringLiteral("typeof window.renderRules")).toString(), QStringLiteral("function"));

    // Posts as the page itself does, through the injected handler, so the channel and the bridge
    // are both exercised.
    evaluate(QStringLiteral(
        "window.webkit.messageHandlers.velmor.postMessage([{type: 'domain', value: 'new.example', action: 'vpn'}])"));
    ASSERT_TRUE(processUntil(
        [&] {
            // The stored list also has one rule, so its size alone would not show that the new one
            // has arrived.
            const auto& rules = client->preferences().trafficRules;
            return rules && rules->size() == 1 && rules->front().value == "new.example";
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(store.document, client->preferences().encode());
    // The saved rule must come back to the page with the next push.
    EXPECT_TRUE(shows(QStringLiteral("new.example")));
}

TEST_F(EditorHostTest, NetworksPageGetsItsStateAndItsMessagesReachTheClient) {
    open(Client::Page::networks);
    ASSERT_TRUE(shows(QStringLiteral("Офис")));

    // A text the networks editor does not know, so it is refused; the problem proves that the
    // message reached the client, and its text must then appear on the page.
    evaluate(QStringLiteral("window.webkit.messageHandlers.velmor.postMessage('nonsense')"));
    ASSERT_TRUE(processUntil([&] { return client->problem().has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*client->problem(), message(Failure::localNetwork));
    EXPECT_TRUE(shows(QString::fromStdString(message(Failure::localNetwork))));

    evaluate(QStringLiteral("window.webkit.messageHandlers.velmor.postMessage('back')"));
    ASSERT_TRUE(processUntil([&] { return client->page() == Client::Page::settings; }, std::chrono::seconds(30)));
}

TEST_F(EditorHostTest, ThePageCanNeitherNavigateNorOpenAWindow) {
    open(Client::Page::rules);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    EXPECT_EQ(evaluate(QStringLiteral("window.open('qrc:/editors/Networks.html') === null")).toBool(), true);
    evaluate(QStringLiteral("window.location.href = 'qrc:/editors/Networks.html'"));
    evaluate(QStringLiteral("location.reload()"));
    // Set after both attempts to leave. If either went through later, the new document would not
    // have this mark.
    evaluate(QStringLiteral("window.__still = true"));
    // Navigation is asynchronous, so a forbidden one gets half a second to show itself.
    processFor(std::chrono::milliseconds(500));
    EXPECT_EQ(host->page().url(), EditorNavigation::address(Client::Page::rules));
    EXPECT_EQ(evaluate(QStringLiteral("window.__still === true")).toBool(), true);
}

}  // namespace
}  // namespace velmor::testing

int main(int argc, char** argv) {
    // Qt requires this attribute to be set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
