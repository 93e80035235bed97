#pragma once

// The anchor line as the tray icon's file needs it: a symbolic icon is drawn with fills alone
// (desktops recolour it by setting the fill to the bar's text colour), so the stroked line is
// turned into the outline of the area it covers.

#include <QPainterPath>
#include <QString>

namespace velmor {

// The path of SVG path data made of the commands the anchor line uses (absolute M, L, Q and
// circular A); an empty path for anything else.
QPainterPath anchorPath(const QString& data);

// The area `path` covers when stroked `width` wide with round caps and joins: one outline with no
// overlapping parts, to be filled by the even-odd rule.
QPainterPath strokedOutline(const QPainterPath& path, qreal width);

// SVG path data (M, L, C, Z) of a path, to a thousandth of a unit.
QString svgPathData(const QPainterPath& path);

// The whole symbolic icon: the anchor line of `data` on its 32 x 32 grid, stroked `width` wide,
// as a 16 x 16 SVG document filled in the desktop's text colour, else in `colour`.
QString symbolicIcon(const QString& data, qreal width, const QString& colour);

}  // namespace velmor
