// velmor-icon-outline (build tool): writes the tray's symbolic icon from the anchor line in
// AnchorPath.js. Usage: velmor-icon-outline ANCHOR-PATH-JS OUTPUT-SVG

#include <cstdio>

#include <QFile>
#include <QRegularExpression>

#include "App/AnchorOutline.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmor-icon-outline ANCHOR-PATH-JS OUTPUT-SVG\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) return std::fprintf(stderr, "cannot read %s\n", argv[1]), 1;
    const auto line = QRegularExpression(QStringLiteral("^var data = \"([^\"]*)\""), QRegularExpression::MultilineOption)
                          .match(QString::fromUtf8(source.readAll()));
    // The line width of the icon the bar draws: the panel's own at 20 points, on the 32-unit grid.
    const QString icon = line.hasMatch() ? velmor::symbolicIcon(line.captured(1), 2.56, QStringLiteral("#2e3436")) : QString();
    if (icon.isEmpty()) return std::fprintf(stderr, "no anchor line in %s\n", argv[1]), 1;
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(icon.toUtf8()) < 0)
        return std::fprintf(stderr, "cannot write %s\n", argv[2]), 1;
    return 0;
}
