#include "Editors/Host/EditorHost.h"

#include <QColor>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace velmor {

namespace {

// The handler the pages post to, made before any of their own scripts runs. The channel's client
// script stays inside the function: the page sees only postMessage. What is posted before the
// channel is up waits for it, in order.
QString handlerScript() {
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

}  // namespace

EditorWebPage::EditorWebPage(QWebEngineProfile* profile, QUrl allowed, QObject* parent)
    : QWebEnginePage(profile, parent), allowed_(std::move(allowed)) {}

void EditorWebPage::run(const std::string& script) {
    runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

bool EditorWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    // Only the first load of the page itself: no link, form, reload, frame or other address.
    const bool own = allowed_.isEmpty() ? url.scheme() == QStringLiteral("data") : url == allowed_;
    if (started_ || !isMainFrame || !own) return false;
    started_ = true;
    return true;
}

QWebEnginePage* EditorWebPage::createWindow(WebWindowType) { return nullptr; }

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

QUrl EditorHost::address(Client::Page page) {
    return QUrl(page == Client::Page::networks ? QStringLiteral("qrc:/editors/Networks.html")
                                               : QStringLiteral("qrc:/editors/Rules.html"));
}

EditorHost::EditorHost(Client& client, QObject* parent)
    : QObject(parent), profile_(std::make_unique<QWebEngineProfile>()) {
    // A profile without a storage name keeps nothing on disk.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);

    const QUrl url = address(client.page());
    const QString resource = QStringLiteral(":") + url.path();
    const bool present = QFile::exists(resource);
    // The notice is loaded as text of its own, under the address data: URLs are given.
    page_ = std::make_unique<EditorWebPage>(profile_.get(), present ? url : QUrl(), nullptr);
    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    page_->setBackgroundColor(Qt::transparent);

    bridge_ = std::make_unique<EditorBridge>(client, *page_);
    messages_ = std::make_unique<EditorMessages>(*bridge_);
    channel_.registerObject(QStringLiteral("velmor"), messages_.get());
    page_->setWebChannel(&channel_, QWebEngineScript::MainWorld);

    QWebEngineScript handler;
    handler.setName(QStringLiteral("velmor"));
    handler.setSourceCode(handlerScript());
    handler.setInjectionPoint(QWebEngineScript::DocumentCreation);
    handler.setWorldId(QWebEngineScript::MainWorld);
    handler.setRunsOnSubFrames(false);
    page_->scripts().insert(handler);

    connect(page_.get(), &QWebEnginePage::loadFinished, bridge_.get(), [this](bool) { bridge_->loaded(); });
    if (present)
        page_->load(url);
    else
        page_->setHtml(QString::fromUtf8(missingPage));
}

EditorHost::~EditorHost() {
    // The page goes before its profile, and takes no message once the bridge is gone.
    channel_.deregisterObject(messages_.get());
    page_.reset();
}

}  // namespace velmor
