#include "App/AnchorOutline.h"

#include <cmath>
#include <numbers>

#include <QPainterPathStroker>
#include <QStringList>
#include <QTransform>

namespace velmor {

namespace {

// Degrees from the x axis to (x, y), y pointing down.
qreal angle(qreal x, qreal y) { return std::atan2(y, x) * 180 / std::numbers::pi; }

// The circular arc of an SVG "A" from `from` to `to`, in Qt's terms (angles counter-clockwise
// on screen); false for an ellipse or a rotated one.
bool addArc(QPainterPath& path, QPointF from, qreal rx, qreal ry, qreal rotation, bool large, bool sweep, QPointF to) {
    if (rx <= 0 || rx != ry || rotation != 0) return false;
    if (from == to) return true;
    const QPointF half = (from - to) / 2;
    qreal r = rx;
    const qreal d2 = half.x() * half.x() + half.y() * half.y();
    if (d2 > r * r) r = std::sqrt(d2);
    const qreal factor = (large != sweep ? 1 : -1) * std::sqrt(std::max<qreal>(0, (r * r - d2) / d2));
    const QPointF centre = QPointF(factor * half.y(), -factor * half.x()) + (from + to) / 2;
    const qreal start = angle(from.x() - centre.x(), from.y() - centre.y());
    qreal delta = angle(to.x() - centre.x(), to.y() - centre.y()) - start;
    while (delta > 180) delta -= 360;
    while (delta <= -180) delta += 360;
    if (large && std::abs(delta) < 180) delta += delta > 0 ? -360 : 360;
    if (sweep && delta < 0) delta += 360;
    if (!sweep && delta > 0) delta -= 360;
    path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -start, -delta);
    return true;
}

QString number(qreal value) {
    QString text = QString::number(std::round(value * 1000) / 1000, 'f', 3);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

}  // namespace

QPainterPath anchorPath(const QString& data) {
    const QStringList tokens = data.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QPainterPath path;
    qsizetype at = 0;
    auto numbers = [&](int count, std::vector<qreal>& out) {
        out.clear();
        for (int i = 0; i < count; ++i) {
            if (at >= tokens.size()) return false;
            bool ok = false;
            out.push_back(tokens[at++].toDouble(&ok));
            if (!ok) return false;
        }
        return true;
    };
    std::vector<qreal> v;
    while (at < tokens.size()) {
        const QString command = tokens[at++];
        if (command == QLatin1String("M") && numbers(2, v)) path.moveTo(v[0], v[1]);
        else if (command == QLatin1String("L") && numbers(2, v)) path.lineTo(v[0], v[1]);
        else if (command == QLatin1String("Q") && numbers(4, v)) path.quadTo(v[0], v[1], v[2], v[3]);
        else if (command == QLatin1String("A") && numbers(7, v) &&
                 addArc(path, path.currentPosition(), v[0], v[1], v[2], v[3] != 0, v[4] != 0, QPointF(v[5], v[6]))) {
        } else {
            return {};
        }
    }
    return path;
}

QPainterPath strokedOutline(const QPainterPath& path, qreal width) {
    // The union is taken of flattened curves; done on a grid 8 times finer, the facets stay below
    // a tenth of a pixel at any size a bar draws the icon.
    constexpr qreal fine = 8;
    QPainterPathStroker stroker;
    stroker.setWidth(width * fine);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    const QPainterPath large = stroker.createStroke(QTransform::fromScale(fine, fine).map(path)).simplified();
    return QTransform::fromScale(1 / fine, 1 / fine).map(large);
}

QString svgPathData(const QPainterPath& path) {
    QStringList parts;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            if (i > 0) parts << QStringLiteral("Z");
            parts << QStringLiteral("M") << number(e.x) << number(e.y);
        } else if (e.isLineTo()) {
            parts << QStringLiteral("L") << number(e.x) << number(e.y);
        } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
            const auto c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
            parts << QStringLiteral("C") << number(e.x) << number(e.y) << number(c2.x) << number(c2.y) << number(end.x)
                  << number(end.y);
            i += 2;
        }
    }
    if (!parts.isEmpty()) parts << QStringLiteral("Z");
    return parts.join(QLatin1Char(' '));
}

QString symbolicIcon(const QString& data, qreal width, const QString& colour) {
    const QPainterPath line = anchorPath(data);
    if (line.isEmpty()) return {};
    // GTK's hosts set the fill of every path to the bar's text colour; Plasma's set the colour of
    // the text class that the fill follows. Anything else draws the colour given here.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 32 32\">\n"
                          "  <style id=\"current-color-scheme\" type=\"text/css\">.ColorScheme-Text { color:%2; }</style>\n"
                          "  <path class=\"ColorScheme-Text\" d=\"%1\" fill=\"currentColor\" fill-rule=\"evenodd\"/>\n"
                          "</svg>\n")
        .arg(svgPathData(strokedOutline(line, width)), colour);
}

}  // namespace velmor
