#pragma once

// The handler "velmor" that an editor page posts to: the object the page reaches over a web
// channel, and the script, injected before any of the page's own, that offers it to the page as
// window.webkit.messageHandlers.velmor.

#include <QJsonValue>
#include <QObject>
#include <QString>

#include "Editors/EditorBridge.h"

namespace velmor {

class EditorMessages final : public QObject {
    Q_OBJECT

public:
    explicit EditorMessages(EditorBridge& bridge, QObject* parent = nullptr) : QObject(parent), bridge_(bridge) {}
    Q_INVOKABLE void postMessage(const QJsonValue& body);

    // The name the object is registered under in the page's web channel.
    static constexpr const char* name = "velmor";
    // The document-creation script that offers the handler to the page.
    static QString script();

private:
    EditorBridge& bridge_;
};

}  // namespace velmor
