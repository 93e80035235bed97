// The editors inside the real panel: the tray application's panel window with its QML views and
// the real browser engine, over a real client behind a fake link. Each editor page opens in the
// panel's editor slot, gets the client's state, hands what it posts to the client, and its session
// and browser profile end when the panel shows another page.

#include "App/PanelEditor.h"

#include <QApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "App/PanelWindowHarness.h"
#include "Editors/Host/EditorNavigation.h"
#include "Editors/Host/EditorSession.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// Takes the one result of a script the page ran.
class Result final : public QObject {
    Q_OBJECT

public:
    QVariant value;
    // Kept apart from value, since a script that yields undefined leaves an invalid QVariant
    // although it has finished.
    bool done = false;
    Q_INVOKABLE void take(const QVariant& result) {
        value = result;
        done = true;
    }
};

class PanelEditorTest : public PanelWindowHarness {
protected:
    void SetUp() override {
        openPanel(edited(), snapshot(1));
        ASSERT_NE(panel->editor(), nullptr);
    }

    PanelEditor& editor() { return *panel->editor(); }
    QQuickItem* slot() { return panel->window().rootObject()->findChild<QQuickItem*>(QStringLiteral("editor")); }

    // Shows `page` and waits for its editor's view.
    QQuickItem* open(Client::Page page) {
        // pageChanged reaches PanelEditor::follow through a queued connection, so the new view
        // does not exist yet when setPage returns. The session's page is compared too, because on
        // a switch from rules to networks the old view is still there at first. The long limit
        // leaves time for the browser engine, which loads with the first view.
        client->setPage(page);
        EXPECT_TRUE(processUntil([&] { return editor().view() && editor().session()->page() == page; }, 30s));
        return editor().view();
    }

    // Runs a script in the page without waiting for its end: one that leads away from the page
    // ends the view before its answer could come.
    void run(const QString& script) {
        QMetaObject::invokeMethod(editor().view(), "runJavaScript", Q_ARG(QString, script));
    }

    // The page's answer to a script, waited for.
    QVariant evaluate(const QString& script) {
        QQuickItem* view = editor().view();
        if (!view) return {};
        Result result;
        // result lives on the stack, so the script engine must not take it over and delete it when
        // it collects garbage.
        QQmlEngine::setObjectOwnership(&result, QQmlEngine::CppOwnership);
        // The callback is given the value alone; the outer function binds result, so the inner one
        // can hand the value to take.
        QJSEngine* engine = qjsEngine(view);
        QJSValue callback = engine->evaluate(QStringLiteral("(function (result) { return function (value) { result.take(value); }; })"))
                                .call({engine->newQObject(&result)});
        QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, script), Q_ARG(QJSValue, callback));
        EXPECT_TRUE(processUntil([&] { return result.done; }, 30s)) << script.toStdString();
        return result.value;
    }

    // Clicks into the page's first field, as a person would, and waits until it has the focus. The
    // engine may drop a click that comes while the page's first frame is still on its way, so a
    // click that did nothing is repeated.
    void clickIntoTheFirstField() {
        QQuickItem* view = editor().view();
        const auto focused = [&] { return evaluate(QStringLiteral("document.activeElement.tagName")).toString() == "INPUT"; };
        for (int attempt = 0; attempt < 5 && !focused(); ++attempt) {
            const auto at = evaluate(QStringLiteral("(() => { const r = document.querySelector('input').getBoundingClientRect(); "
                                                    "return [r.x + r.width / 2, r.y + r.height / 2]; })()"))
                                .toList();
            ASSERT_EQ(at.size(), 2);
            input.click(view->mapToGlobal(QPointF(at[0].toReal(), at[1].toReal())).toPoint());
            processUntil(focused, 2s);
        }
        ASSERT_TRUE(focused());
    }

    // Waits until the page shows `text`, as text or as the value of a field.
    bool shows(const QString& text) {
        // The page loads and receives its state in its own time, so it is asked up to 100 times,
        // 100 ms apart, about ten seconds beyond what the scripts take. Field values are added to
        // innerText, which leaves them out; before there is a body the answer is an empty text.
        for (int i = 0; i < 100; ++i) {
            if (evaluate(QStringLiteral("document.body ? document.body.innerText + ' ' + "
                                        "Array.from(document.querySelectorAll('input, select'), (e) => e.value).join(' ') : ''"))
                    .toString()
                    .contains(text))
                return true;
            processFor(100ms);
        }
        ADD_FAILURE() << "the page does not show " << text.toStdString() << ": "
                      << evaluate(QStringLiteral("document.documentElement.outerHTML")).toString().left(400).toStdString();
        return false;
    }

    // Shows `page`, and waits until the editor's view, its session and its browser profile are gone.
    void leave(Client::Page page) {
        // Taken before the page changes, because PanelEditor::end clears its own pointers at once
        // while deleteLater frees the view only later. These guards turn null when the objects are
        // really destroyed, and that is what the wait below checks.
        QPointer<QQuickItem> view = editor().view();
        QPointer<EditorSession> session = editor().session();
        QPointer<QObject> profile = view ? view->property("profile").value<QObject*>() : nullptr;
        ASSERT_TRUE(view && session && profile);
        client->setPage(page);
        ASSERT_TRUE(processUntil([&] { return !view && !session && !profile; }, 30s));
    }
};

TEST_F(PanelEditorTest, RulesEditorShowsTheRulesAndAPostedListReachesTheClient) {
    QQuickItem* view = open(Client::Page::rules);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentItem(), slot());
    EXPECT_TRUE(slot()->isVisible());
    EXPECT_EQ(view->size(), slot()->size());
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    EXPECT_EQ(view->property("url").toUrl(), EditorNavigation::address(Client::Page::rules));

    evaluate(QStringLiteral(
        "window.webkit.messageHandlers.velmor.postMessage([{type: 'domain', value: 'new.example', action: 'vpn'}])"));
    ASSERT_TRUE(processUntil(
        [&] {
            const auto& rules = client->preferences().trafficRules;
            return rules && rules->size() == 1 && rules->front().value == "new.example";
        },
        30s));
    EXPECT_EQ(store.document, client->preferences().encode());
    EXPECT_TRUE(shows(QStringLiteral("new.example")));

    leave(Client::Page::settings);
    EXPECT_EQ(editor().view(), nullptr);
    EXPECT_EQ(editor().session(), nullptr);
    EXPECT_FALSE(slot()->isVisible());
}

TEST_F(PanelEditorTest, NetworksEditorShowsTheNetworksAndItsBackLeadsToTheSettings) {
    ASSERT_NE(open(Client::Page::networks), nullptr);
    EXPECT_EQ(editor().view()->property("url").toUrl(), EditorNavigation::address(Client::Page::networks));
    ASSERT_TRUE(shows(QStringLiteral("Офис")));

    QPointer<QQuickItem> view = editor().view();
    run(QStringLiteral("window.webkit.messageHandlers.velmor.postMessage('back')"));
    ASSERT_TRUE(processUntil([&] { return client->page() == Client::Page::settings && !view; }, 30s));
    EXPECT_EQ(editor().session(), nullptr);
}

TEST_F(PanelEditorTest, TheOtherEditorPageBuildsANewEditor) {
    QPointer<QQuickItem> rules = open(Client::Page::rules);
    ASSERT_TRUE(rules);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    // leave sees the rules view destroyed, so a view found afterwards is a new one.
    leave(Client::Page::networks);
    ASSERT_TRUE(processUntil([&] { return editor().view() != nullptr; }, 30s));
    EXPECT_EQ(editor().session()->page(), Client::Page::networks);
    EXPECT_TRUE(shows(QStringLiteral("Офис")));
}

// Esc as the X server delivers it, to whatever has the focus: in the page, in the panel once the
// editor has gone, and after a click inside the page.
constexpr unsigned escape = 0xff1b;

TEST_F(PanelEditorTest, EscapeInsideThePageLeadsBackToTheRulesParent) {
    ASSERT_TRUE(input.ready());
    client->rulesParent = Client::Page::protection;
    QQuickItem* view = open(Client::Page::rules);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    ASSERT_TRUE(processUntil([&] { return view->hasActiveFocus(); }));
    input.key(escape);
    ASSERT_TRUE(processUntil([&] { return client->page() == Client::Page::protection; }, 30s));
    EXPECT_TRUE(processUntil([&] { return editor().view() == nullptr; }, 30s));
}

struct Ending {
    const char* name;
    Client::Page editor;
    // How the editor ends: its page's own back, or Esc.
    bool byEscape;
    Client::Page left;  // where the editor leads back to
    friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};

class EditorEnding : public PanelEditorTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EditorEnding, TheFocusReturnsToThePanelSoEscapeGoesOnBack) {
    ASSERT_TRUE(input.ready());
    const Ending& ending = GetParam();
    client->setPage(Client::Page::settings);
    client->rulesParent = Client::Page::settings;
    open(ending.editor);
    ASSERT_TRUE(shows(ending.editor == Client::Page::rules ? QStringLiteral("old.example") : QStringLiteral("Офис")));
    ASSERT_NO_FATAL_FAILURE(clickIntoTheFirstField());
    if (ending.byEscape) input.key(escape);
    else run(QStringLiteral("window.webkit.messageHandlers.velmor.postMessage('back')"));
    ASSERT_TRUE(processUntil([&] { return client->page() == ending.left && !editor().view(); }, 30s));
    EXPECT_TRUE(processUntil([&] { return root()->hasActiveFocus(); }));
    input.key(escape);
    EXPECT_TRUE(processUntil([&] { return client->page() == Client::Page::main; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditorEnding,
    ::testing::Values(Ending{"RulesByBack", Client::Page::rules, false, Client::Page::settings},
                      Ending{"RulesByEscape", Client::Page::rules, true, Client::Page::settings},
                      Ending{"NetworksByBack", Client::Page::networks, false, Client::Page::settings},
                      Ending{"NetworksByEscape", Client::Page::networks, true, Client::Page::settings}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelEditorTest, EscapeAfterAClickInsideThePageLeadsBack) {
    ASSERT_TRUE(input.ready());
    client->rulesParent = Client::Page::protection;
    QQuickItem* view = open(Client::Page::rules);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    // A click on a bare part of the page, then one into its first field.
    input.click(view->mapToGlobal(QPointF(view->width() / 2, view->height() - 60)).toPoint());
    processFor(300ms);
    input.key(escape);
    ASSERT_TRUE(processUntil([&] { return client->page() == Client::Page::protection; }, 10s));

    client->setPage(Client::Page::rules);
    ASSERT_TRUE(processUntil([&] { return editor().view() != nullptr; }, 30s));
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    ASSERT_NO_FATAL_FAILURE(clickIntoTheFirstField());
    input.key(escape);
    ASSERT_TRUE(processUntil([&] { return client->page() == Client::Page::protection; }, 10s));
}

struct Scheme {
    const char* name;
    friend void PrintTo(const Scheme& scheme, std::ostream* out) { *out << scheme.name; }
    Client::Page editor;
    QString shown;  // a text the page shows once it has the client's state
};

class EditorScheme : public PanelEditorTest, public ::testing::WithParamInterface<Scheme> {
protected:
    QString textColour() { return evaluate(QStringLiteral("getComputedStyle(document.body).color")).toString(); }
};

// The page's text on the panel's own background: dark on light, light on dark.
const QString lightText = QStringLiteral("rgb(28, 30, 31)");
const QString darkText = QStringLiteral("rgb(236, 240, 240)");

TEST_P(EditorScheme, ThePageOpensInThePanelsSchemeAndFollowsItsChanges) {
    const Scheme& scheme = GetParam();
    const QString name = QString::fromLatin1(scheme.name).toLower();
    root()->setProperty("dark", true);
    open(scheme.editor);
    ASSERT_TRUE(shows(scheme.shown));
    EXPECT_EQ(textColour(), darkText);
    screenshot(QStringLiteral("editor-%1-dark.png").arg(name));

    root()->setProperty("dark", false);
    EXPECT_TRUE(processUntil([&] { return textColour() == lightText; }, 10s)) << textColour().toStdString();
    screenshot(QStringLiteral("editor-%1-light.png").arg(name));
    root()->setProperty("dark", true);
    EXPECT_TRUE(processUntil([&] { return textColour() == darkText; }, 10s)) << textColour().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Editors, EditorScheme,
                         ::testing::Values(Scheme{"Rules", Client::Page::rules, QStringLiteral("old.example")},
                                           Scheme{"Networks", Client::Page::networks, QStringLiteral("Офис")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelEditorTest, ThePageCanNeitherNavigateNorOpenAWindow) {
    ASSERT_NE(open(Client::Page::rules), nullptr);
    ASSERT_TRUE(shows(QStringLiteral("old.example")));
    EXPECT_EQ(evaluate(QStringLiteral("window.open('qrc:/editors/Networks.html') === null")).toBool(), true);
    evaluate(QStringLiteral("window.location.href = 'qrc:/editors/Networks.html'"));
    evaluate(QStringLiteral("location.reload()"));
    evaluate(QStringLiteral("document.body.appendChild(Object.assign(document.createElement('iframe'), "
                            "{src: 'qrc:/editors/Networks.html'}))"));
    // A global lives only as long as its document: a reload or navigation that still went through
    // during the wait would wipe it, and the check below would get false.
    evaluate(QStringLiteral("window.__still = true"));
    processFor(500ms);
    EXPECT_EQ(editor().view()->property("url").toUrl(), EditorNavigation::address(Client::Page::rules));
    EXPECT_EQ(evaluate(QStringLiteral("window.__still === true")).toBool(), true);
    EXPECT_EQ(evaluate(QStringLiteral("typeof window.renderNetworks")).toString(), QStringLiteral("undefined"));
}

}  // namespace
}  // namespace velmor::testing

#include "PanelEditorTests.moc"
