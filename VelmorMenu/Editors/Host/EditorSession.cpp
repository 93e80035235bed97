/*
 * Ties one editor's bridge, message object and web channel together: page messages come in through
 * the registered object, and scripts the bridge wants run go out as a signal for the view.
 */
#include "Editors/Host/EditorSession.h"

namespace velmor {

EditorSession::EditorSession(Client& client, QObject* parent)
    : QObject(parent),
      navigation_(client.page()),
      bridge_(std::make_unique<EditorBridge>(client, *this)),
      messages_(std::make_unique<EditorMessages>(*bridge_)) {
    channel_.registerObject(QString::fromLatin1(EditorMessages::name), messages_.get());
}

EditorSession::~EditorSession() {
    // No message reaches the bridge once it is going.
    channel_.deregisterObject(messages_.get());
}

void EditorSession::run(const std::string& script) { emit this->script(QString::fromStdString(script)); }

}  // namespace velmor
