#pragma once

// One editor page in a widget web view: its own off-the-record browser profile, the page loaded
// from the application's resources, the "velmor" message handler offered to it over a web channel,
// and the bridge that pushes the client's state into it. The panel shows its editors through
// `EditorSession` in a Qt Quick web view; this host serves the engine tests of the pages and the
// standalone memory measurement.

#include <memory>

#include <QObject>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "Editors/EditorBridge.h"
#include "Editors/Host/EditorMessages.h"
#include "Editors/Host/EditorNavigation.h"
#include "Model/Client.h"

namespace velmor {

// The page: lets through only its own first load, opens no window.
class EditorWebPage final : public QWebEnginePage, public EditorSurface {
    Q_OBJECT

public:
    EditorWebPage(QWebEngineProfile* profile, Client::Page page, QObject* parent = nullptr);
    const EditorNavigation& navigation() const { return navigation_; }
    void run(const std::string& script) override;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    EditorNavigation navigation_;
};

class EditorHost final : public QObject {
    Q_OBJECT

public:
    // The editor of the client's current page: networks, or rules for every other page.
    explicit EditorHost(Client& client, QObject* parent = nullptr);
    ~EditorHost() override;

    EditorWebPage& page() { return *page_; }
    EditorBridge& bridge() { return *bridge_; }

private:
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<EditorWebPage> page_;
    std::unique_ptr<EditorBridge> bridge_;
    std::unique_ptr<EditorMessages> messages_;
    QWebChannel channel_;
};

}  // namespace velmor
