#include "App/PanelEditor.h"

#include <mutex>

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "Editors/Host/EditorSession.h"
#include "Model/Client.h"

namespace velmor {

namespace {

constexpr const char* viewAddress = "qrc:/editors/EditorView.qml";

// Qt WebEngine 6.4 reads the OpenGL share context for its start-up report without asking
// whether there is one. The panel draws without OpenGL, so there is none, and the report must
// stay off, whatever the logging rules say.
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void withoutEngineReport(QLoggingCategory* category) {
    if (previousFilter) previousFilter(category);
    if (qstrcmp(category->categoryName(), "qt.webenginecontext") == 0) {
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

// Settles what the browser engine reads when it starts, with the first web view.
void prepareEngine() {
    previousFilter = QLoggingCategory::installFilter(withoutEngineReport);
    // The renderers start from the sandboxed zygote. The second, unsandboxed one would serve only
    // helpers that run outside the sandbox (the GPU and network services), which run inside this
    // process here; it would stay for the application's life for nothing.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-unsandboxed-zygote"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags.isEmpty() ? flags : flags + ' ') + "--no-unsandboxed-zygote");
}

}  // namespace

PanelEditor::PanelEditor(Client& client, QQmlEngine& engine, QQuickItem& slot, QObject* parent)
    : QObject(parent), client_(client), engine_(engine), slot_(slot) {
    static std::once_flag prepared;
    std::call_once(prepared, prepareEngine);
    // Queued, so that a page change the page itself asked for ends its view only once the
    // page's call has returned, and a burst of changes comes to one.
    connect(&client_, &Client::pageChanged, this, &PanelEditor::follow, Qt::QueuedConnection);
    if (QQuickWindow* window = slot_.window()) window->installEventFilter(this);
    follow();
}

PanelEditor::~PanelEditor() { delete view_; }

EditorSession* PanelEditor::session() const { return session_; }

QQuickItem* PanelEditor::view() const { return view_; }

bool PanelEditor::holdsFocus() const {
    QQuickWindow* window = slot_.window();
    QQuickItem* item = window ? window->activeFocusItem() : nullptr;
    return view_ && item && (item == view_ || view_->isAncestorOf(item));
}

// The browser engine keeps an Escape pressed in the page for itself once the page has been
// clicked, so the panel takes it before it gets there: in the slot, whose keys lead back.
bool PanelEditor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && holdsFocus()) {
        QCoreApplication::sendEvent(&slot_, event);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void PanelEditor::follow() {
    const auto page = client_.page();
    const bool editor = page == Client::Page::rules || page == Client::Page::networks;
    if (view_ && (!editor || session_->page() != page)) end();
    if (editor && !view_) open();
}

void PanelEditor::open() {
    if (!component_) component_ = std::make_unique<QQmlComponent>(&engine_, QUrl(QString::fromLatin1(viewAddress)));
    auto* session = new EditorSession(client_);
    QObject* made = component_->beginCreate(engine_.rootContext());
    auto* view = qobject_cast<QQuickItem*>(made);
    if (!view) {
        qWarning("The editor view cannot be made: %s", qPrintable(component_->errorString()));
        delete made;
        delete session;
        return;
    }
    // The session goes with its view, after it.
    session->setParent(view);
    component_->setInitialProperties(view, {{QStringLiteral("session"), QVariant::fromValue<QObject*>(session)}});
    view->setParentItem(&slot_);
    component_->completeCreate();
    view->setSize(slot_.size());
    connect(&slot_, &QQuickItem::widthChanged, view, [this, view] { view->setWidth(slot_.width()); });
    connect(&slot_, &QQuickItem::heightChanged, view, [this, view] { view->setHeight(slot_.height()); });
    view_ = view;
    session_ = session;
    view->forceActiveFocus();
}

void PanelEditor::end() {
    // The focus goes back to the panel, not to nothing with the view.
    if (holdsFocus()) {
        QQuickItem* panel = &slot_;
        while (panel->parentItem() && panel->parentItem() != slot_.window()->contentItem()) panel = panel->parentItem();
        panel->forceActiveFocus();
    }
    view_->setVisible(false);
    view_->setParentItem(nullptr);
    view_->deleteLater();
    view_ = nullptr;
    session_ = nullptr;
}

}  // namespace velmor
