#include "Editors/Host/EditorNavigation.h"

#include <QFile>

namespace velmor {

QUrl EditorNavigation::address(Client::Page page) {
    return QUrl(page == Client::Page::networks ? QStringLiteral("qrc:/editors/Networks.html")
                                               : QStringLiteral("qrc:/editors/Rules.html"));
}

EditorNavigation::EditorNavigation(Client::Page page) {
    const QUrl url = address(page);
    if (QFile::exists(QStringLiteral(":") + url.path())) url_ = url;
}

bool EditorNavigation::allows(const QUrl& url, bool mainFrame) {
    // The notice is loaded as text of its own, under the address data: URLs are given.
    const bool own = url_.isEmpty() ? url.scheme() == QStringLiteral("data") : url == url_;
    if (started_ || !mainFrame || !own) return false;
    started_ = true;
    return true;
}

}  // namespace velmor
