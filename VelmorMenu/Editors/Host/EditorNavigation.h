#pragma once

// Where an editor page comes from and where it may go: the page's address among the
// application's resources, and a navigation policy that lets through only that page's own first
// load in the main frame, so the page can follow no link, submit no form, reload and load no frame.

#include <QString>
#include <QUrl>

#include "Model/Client.h"

namespace velmor {

class EditorNavigation {
public:
    // The editor of `page`: networks, or rules for every other page.
    explicit EditorNavigation(Client::Page page);

    // Where each page lives among the application's resources.
    static QUrl address(Client::Page page);
    // Shown when the page's resource is missing.
    static constexpr const char* missingPage = "<p>Редактор недоступен. Нажмите Escape для возврата.</p>";

    // The page's address; empty when its resource is missing and the notice is shown instead.
    const QUrl& url() const { return url_; }
    // Whether one navigation may go ahead; true once at most.
    bool allows(const QUrl& url, bool mainFrame);

private:
    QUrl url_;
    bool started_ = false;
};

}  // namespace velmor
