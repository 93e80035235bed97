#pragma once

// One editor page in a web view: its own off-the-record browser profile, the page loaded from the
// application's resources, the "velmor" message handler offered to it over a web channel, and the
// bridge that pushes the client's state into it. Made when the panel shows an editor, and ended
// when it shows another page.

#include <memory>

#include <QJsonValue>
#include <QObject>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "Editors/EditorBridge.h"
#include "Model/Client.h"

namespace velmor {

class EditorHost;

// The page: lets through only its own first load, opens no window.
class EditorWebPage final : public QWebEnginePage, public EditorSurface {
    Q_OBJECT

public:
    EditorWebPage(QWebEngineProfile* profile, QUrl allowed, QObject* parent = nullptr);
    void run(const std::string& script) override;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl allowed_;
    bool started_ = false;
};

// The object the page reaches as window.webkit.messageHandlers.velmor.
class EditorMessages final : public QObject {
    Q_OBJECT

public:
    explicit EditorMessages(EditorBridge& bridge) : bridge_(bridge) {}
    Q_INVOKABLE void postMessage(const QJsonValue& body);

private:
    EditorBridge& bridge_;
};

class EditorHost final : public QObject {
    Q_OBJECT

public:
    // The editor of the client's current page: networks, or rules for every other page.
    explicit EditorHost(Client& client, QObject* parent = nullptr);
    ~EditorHost() override;

    EditorWebPage& page() { return *page_; }
    EditorBridge& bridge() { return *bridge_; }

    // Where each page lives among the application's resources.
    static QUrl address(Client::Page page);
    // Shown when the page's resource is missing.
    static constexpr const char* missingPage = "<p>Редактор недоступен. Нажмите Escape для возврата.</p>";

private:
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<EditorWebPage> page_;
    std::unique_ptr<EditorBridge> bridge_;
    std::unique_ptr<EditorMessages> messages_;
    QWebChannel channel_;
};

}  // namespace velmor
