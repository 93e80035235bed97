import QtQuick
import QtQuick.Shapes
import "AnchorPath.js" as AnchorPath

// The anchor glyph, stroked, scaled to its size (width and height apart), placed at its origin.
Item {
    id: anchor
    property color colour: "black"
    property real lineWidth: 1.65
    Accessible.ignored: true
    // Multisampled, for smooth curves at its own size.
    layer.enabled: true
    layer.samples: 4
    Shape {
        width: 32
        height: 32
        transform: Scale { xScale: anchor.width / 32; yScale: anchor.height / 32 }
        ShapePath {
            strokeColor: anchor.colour
            fillColor: "transparent"
            strokeWidth: anchor.lineWidth * 32 / Math.max(1, Math.min(anchor.width, anchor.height))
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: AnchorPath.data }
        }
    }
}
