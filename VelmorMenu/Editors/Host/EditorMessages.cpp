#include "Editors/Host/EditorMessages.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace velmor {

QString EditorMessages::script() {
    // The channel's client script stays inside the function: the page sees only postMessage.
    // What is posted before the channel is up waits for it, in order.
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channel;
    if (file.open(QIODevice::ReadOnly)) channel = QString::fromUtf8(file.readAll());
    return QStringLiteral("(function () {\n") + channel + QStringLiteral(R"(
  var waiting = [], target = null;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.velmor;
    waiting.forEach(function (body) { target.postMessage(body); });
    waiting = [];
  });
  var velmor = Object.freeze({ postMessage: function (body) {
    if (target) target.postMessage(body); else waiting.push(body);
  } });
  window.webkit = Object.freeze({ messageHandlers: Object.freeze({ velmor: velmor }) });
})();
)");
}

void EditorMessages::postMessage(const QJsonValue& body) {
    // The channel hands over the script value as JSON; the bridge reads it with the strict parser.
    const auto text = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact).toStdString();
    json::Value parsed;
    try {
        parsed = json::parse(text).at(0);
    } catch (...) {
        return;
    }
    // Frames load nothing under the navigation policy, so every message is the main frame's.
    bridge_.receive(parsed, true);
}

}  // namespace velmor
