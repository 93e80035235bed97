#pragma once

// The panel's symbols: icons of the desktop's symbolic theme by their freedesktop names, drawn in
// the colour the view asks for ("image://symbol/<name>/<rrggbb or aarrggbb>"), as the desktop recolours its
// own symbolic icons.

#include <QQuickImageProvider>

namespace velmor {

class SymbolImages : public QQuickImageProvider {
public:
    SymbolImages();
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;

    // Looks names up in the installed symbolic theme when the desktop's own theme lacks them.
    static void useSymbolicTheme();
};

}  // namespace velmor
