/*
 * Turns a theme icon into a single-colour pixmap for QML: the icon is painted onto a transparent
 * canvas, then its colour is replaced while its shape stays. The theme setup is shared by the
 * whole process, so it has to run before icons are requested.
 */
#include "App/SymbolImages.h"

#include <QColor>
#include <QIcon>
#include <QPainter>

namespace velmor {

SymbolImages::SymbolImages() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}

void SymbolImages::useSymbolicTheme() {
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

QPixmap SymbolImages::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    // "go-next/ff0000" gives the icon "go-next" in "#ff0000"; without a slash the whole id is the
    // name.
    const QColor colour = slash < 0 ? QColor(Qt::black) : QColor(QLatin1Char('#') + id.mid(slash + 1));
    const QSize wanted = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(16, 16);

    QPixmap pixmap(wanted);
    pixmap.fill(Qt::transparent);
    const QPixmap icon = QIcon::fromTheme(name).pixmap(wanted);
    if (!icon.isNull()) {
        QPainter painter(&pixmap);
        painter.drawPixmap(pixmap.rect(), icon);
        // SourceIn keeps the alpha already painted, so the fill colours only the icon's own
        // pixels.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour.isValid() ? colour : QColor(Qt::black));
    }
    if (size) *size = pixmap.size();
    return pixmap;
}

}  // namespace velmor
