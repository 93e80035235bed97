#pragma once

// One open editor in the panel: the bridge to the client, the "velmor" handler on a web channel
// and the navigation policy, offered to the panel's web view (EditorView.qml), which owns the
// off-the-record browser profile. It needs nothing of the browser engine itself, so the engine is
// loaded only with the first web view. Made when the panel shows an editor and ended, with its
// view, when it shows another page.

#include <memory>

#include <QObject>
#include <QQmlWebChannel>
#include <QString>
#include <QUrl>

#include "Editors/EditorBridge.h"
#include "Editors/Host/EditorMessages.h"
#include "Editors/Host/EditorNavigation.h"
#include "Model/Client.h"

namespace velmor {

class EditorSession final : public QObject, public EditorSurface {
    Q_OBJECT
    // The page's address; empty when its resource is missing and `notice` is shown instead.
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(QString notice READ notice CONSTANT)
    // To be injected at document creation in the main world, before the page's own scripts.
    Q_PROPERTY(QString handlerScript READ handlerScript CONSTANT)
    Q_PROPERTY(QObject* channel READ channel CONSTANT)

public:
    // The editor of the client's current page: networks, or rules for every other page.
    explicit EditorSession(Client& client, QObject* parent = nullptr);
    ~EditorSession() override;

    Client::Page page() const { return bridge_->page(); }
    QUrl url() const { return navigation_.url(); }
    QString notice() const { return QString::fromUtf8(EditorNavigation::missingPage); }
    QString handlerScript() const { return EditorMessages::script(); }
    QObject* channel() { return &channel_; }

    // The view's navigation requests; true lets one go ahead.
    Q_INVOKABLE bool allows(const QUrl& url, bool mainFrame) { return navigation_.allows(url, mainFrame); }
    // The page finished loading (or failed to).
    Q_INVOKABLE void loaded() { bridge_->loaded(); }

    void run(const std::string& script) override;

signals:
    // A script for the view to run in the page's main world; its result is ignored.
    void script(const QString& source);

private:
    EditorNavigation navigation_;
    std::unique_ptr<EditorBridge> bridge_;
    std::unique_ptr<EditorMessages> messages_;
    QQmlWebChannel channel_;
};

}  // namespace velmor
