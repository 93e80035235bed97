#pragma once

// The rules and local-networks editors inside the panel: while the client's page is one of them,
// an EditorSession and its web view fill the panel's editor slot; another page ends both, and the
// other editor page makes them anew. The browser engine is loaded with the first web view, so the
// application carries none of it until an editor opens. The page has the keyboard focus while it
// shows, but Esc stays the panel's, and the focus goes back to the panel when the editor ends.

#include <memory>

#include <QObject>
#include <QPointer>

class QQmlComponent;
class QQmlEngine;
class QQuickItem;

namespace velmor {

class Client;
class EditorSession;

class PanelEditor final : public QObject {
    Q_OBJECT

public:
    PanelEditor(Client& client, QQmlEngine& engine, QQuickItem& slot, QObject* parent = nullptr);
    ~PanelEditor() override;

    // The open editor's session and web view; none while no editor shows.
    EditorSession* session() const;
    QQuickItem* view() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool holdsFocus() const;
    void follow();
    void open();
    void end();

    Client& client_;
    QQmlEngine& engine_;
    QQuickItem& slot_;
    std::unique_ptr<QQmlComponent> component_;
    QPointer<QQuickItem> view_;
    QPointer<EditorSession> session_;
};

}  // namespace velmor
