/*
 * Checks the outline conversion by drawing: the anchor line is stroked by Qt and, separately,
 * turned into an outline and filled, and the two sets of painted pixels are compared. Further
 * cases pin arc geometry and refused path data, and the last one rebuilds the icon text from the
 * anchor line and compares it with the icon file.
 */
#include "App/AnchorOutline.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace velmor {
namespace {

QString anchorLine() {
    QFile file(QStringLiteral(VELMOR_ANCHOR_PATH_JS));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QRegularExpression(QStringLiteral("^var data = \"([^\"]*)\""), QRegularExpression::MultilineOption)
        .match(QString::fromUtf8(file.readAll()))
        .captured(1);
}

// The pixels a path covers at 8 pixels a unit, filled or stroked.
QImage covered(const QPainterPath& path, std::optional<qreal> strokeWidth) {
    // The 32-unit grid at 8 pixels a unit gives 256; without antialiasing a pixel is either
    // painted or clear, so its alpha can be tested against 0.
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.scale(8, 8);
    if (strokeWidth) {
        painter.strokePath(path, QPen(Qt::black, *strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    } else {
        QPainterPath filled = path;
        filled.setFillRule(Qt::OddEvenFill);
        painter.fillPath(filled, Qt::black);
    }
    return image;
}

TEST(AnchorOutline, CoversWhatTheStrokedLineCovers) {
    const QPainterPath line = anchorPath(anchorLine());
    ASSERT_FALSE(line.isEmpty());
    const QImage stroked = covered(line, 2.56), outlined = covered(strokedOutline(line, 2.56), std::nullopt);
    int both = 0, either = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const bool a = qAlpha(stroked.pixel(x, y)) > 0, b = qAlpha(outlined.pixel(x, y)) > 0;
            both += a && b;
            either += a || b;
        }
    ASSERT_GT(either, 2000);
    // Shared pixels over all painted ones: 1 would be a perfect match, and the minimum area above
    // keeps two blank images from dividing 0 by 0.
    EXPECT_GT(double(both) / either, 0.98) << both << " of " << either;
    // The ring keeps its hole.
    EXPECT_EQ(qAlpha(outlined.pixel(16 * 8, 6 * 8)), 0);
    EXPECT_GT(qAlpha(outlined.pixel(16 * 8, 3 * 8)), 0);
}

TEST(AnchorOutline, ArcsAreCircularHalvesAroundTheirCentre) {
    // Two half circles of radius 3 around (16, 6): the box spans 13 to 19 across and 3 to 9 down,
    // and a quarter of the length ends at (16, 9).
    const QPainterPath ring = anchorPath(QStringLiteral("M 19 6 A 3 3 0 1 1 13 6 A 3 3 0 1 1 19 6"));
    const QRectF box = ring.boundingRect();
    EXPECT_NEAR(box.left(), 13, 0.01);
    EXPECT_NEAR(box.top(), 3, 0.01);
    EXPECT_NEAR(box.width(), 6, 0.01);
    EXPECT_NEAR(box.height(), 6, 0.01);
    // The first half runs through the bottom (sweep towards growing angles, y down).
    EXPECT_NEAR(ring.pointAtPercent(0.25).y(), 9, 0.05);
}

class AnchorData : public ::testing::TestWithParam<const char*> {};

TEST_P(AnchorData, OutsideTheLinesCommandsIsRefused) {
    EXPECT_TRUE(anchorPath(QString::fromLatin1(GetParam())).isEmpty());
    EXPECT_TRUE(symbolicIcon(QString::fromLatin1(GetParam()), 2.56, QStringLiteral("#2e3436")).isEmpty());
}

// Covers empty text, a missing number, unsupported and relative commands, a word in place of a
// number, an ellipse (3 by 2) and a rotated arc (30).
INSTANTIATE_TEST_SUITE_P(Data, AnchorData,
                         ::testing::Values("", "M 1", "M 1 2 Z", "M 1 2 X 3 4", "m 1 2 l 3 4", "M 1 2 L 3 four",
                                           "M 0 0 A 3 2 0 1 1 6 0", "M 0 0 A 3 3 30 1 1 6 0"));

TEST(SymbolicIcon, TheInstalledFileIsFilledAndHasNoStroke) {
    QFile file(QStringLiteral(VELMOR_SYMBOLIC_ICON));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString svg = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(svg.contains(QLatin1String("stroke")));
    EXPECT_EQ(svg.count(QLatin1String("<path ")), 1);
    EXPECT_TRUE(svg.contains(QLatin1String("class=\"ColorScheme-Text\"")));
    EXPECT_TRUE(svg.contains(QLatin1String(".ColorScheme-Text { color:#2e3436; }")));
    EXPECT_TRUE(svg.contains(QLatin1String("fill=\"currentColor\" fill-rule=\"evenodd\"")));
    EXPECT_TRUE(svg.contains(QLatin1String("viewBox=\"0 0 32 32\"")));
    // An exact match, so a change to the anchor line, the width, the colour or the number format
    // needs the icon file rebuilt with it.
    EXPECT_EQ(svg, symbolicIcon(anchorLine(), 2.56, QStringLiteral("#2e3436")));
}

}  // namespace
}  // namespace velmor
