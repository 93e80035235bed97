/*
 * Connects a browser page to the client in both directions. State goes out as scripts that the
 * bridge runs through the page object; messages come back from an injected script over a web
 * channel to the message object, which is built on the bridge. The constructor puts all of this in
 * place before it starts the load, and the destructor takes the page down first.
 */
#include "Editors/Host/EditorHost.h"

#include <QColor>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace velmor {

EditorWebPage::EditorWebPage(QWebEngineProfile* profile, Client::Page page, QObject* parent)
    : QWebEnginePage(profile, parent), navigation_(page) {}

void EditorWebPage::run(const std::string& script) {
    runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

bool EditorWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    return navigation_.allows(url, isMainFrame);
}

QWebEnginePage* EditorWebPage::createWindow(WebWindowType) { return nullptr; }

EditorHost::EditorHost(Client& client, QObject* parent)
    : QObject(parent), profile_(std::make_unique<QWebEngineProfile>()) {
    // A profile without a storage name keeps nothing on disk.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);

    // No parent, because the unique_ptr owns the page. The bridge below reads the same client
    // page, so the address and the editor agree.
    page_ = std::make_unique<EditorWebPage>(profile_.get(), client.page(), nullptr);
    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    page_->setBackgroundColor(Qt::transparent);

    bridge_ = std::make_unique<EditorBridge>(client, *page_);
    messages_ = std::make_unique<EditorMessages>(*bridge_);
    channel_.registerObject(QString::fromLatin1(EditorMessages::name), messages_.get());
    page_->setWebChannel(&channel_, QWebEngineScript::MainWorld);

    QWebEngineScript handler;
    handler.setName(QString::fromLatin1(EditorMessages::name));
    handler.setSourceCode(EditorMessages::script());
    // The handler has to exist before the page's own scripts run, or an early post would find
    // nothing to call.
    handler.setInjectionPoint(QWebEngineScript::DocumentCreation);
    handler.setWorldId(QWebEngineScript::MainWorld);
    handler.setRunsOnSubFrames(false);
    page_->scripts().insert(handler);

    // The load's result is ignored, so the state is pushed after a failed load too.
    connect(page_.get(), &QWebEnginePage::loadFinished, bridge_.get(), [this](bool) { bridge_->loaded(); });
    if (const QUrl& url = page_->navigation().url(); !url.isEmpty())
        page_->load(url);
    else
        page_->setHtml(QString::fromUtf8(EditorNavigation::missingPage));
}

EditorHost::~EditorHost() {
    // The page goes before its profile, and takes no message once the bridge is gone.
    channel_.deregisterObject(messages_.get());
    // Left to the reverse order of the members, the bridge would go before the page.
    page_.reset();
}

}  // namespace velmor
