import QtQuick
import QtQuick.Shapes
import "Look.js" as Look

// The status line on top of every page: indicator, title and detail in the status colour.
Item {
    id: strip
    property var model
    property color accent
    property bool dark: false
    property bool reducedMotion: false

    // The first matching row wins.
    readonly property color statusColour: {
        if (model.busy || model.checkingConnection) return accent
        if (model.mode === "unavailable" || model.mode === "paused") return Look.orange(dark)
        if (model.active || model.mode === "gateway") return accent
        return Look.secondary(dark)
    }
    readonly property string indicator: (model.busy || model.checkingConnection) ? "spinner"
        : (!model.active && model.mode !== "gateway") ? "ring" : "dot"

    width: parent ? parent.width : 0
    height: 28
    Accessible.role: Accessible.Heading
    Accessible.name: title.text + ", " + detail.text

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 2
        anchors.rightMargin: 2
        anchors.top: parent.top
        height: parent.height - 6
        spacing: 8

        Item {
            id: glyph
            objectName: "indicator"
            width: 14
            height: 14
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true

            Shape {
                id: spinner
                visible: strip.indicator === "spinner"
                anchors.centerIn: parent
                width: 12
                height: 12
                layer.enabled: true
                layer.samples: 4
                ShapePath {
                    strokeColor: strip.statusColour
                    fillColor: "transparent"
                    strokeWidth: 1.7
                    capStyle: ShapePath.RoundCap
                    PathAngleArc { centerX: 6; centerY: 6; radiusX: 5.15; radiusY: 5.15; startAngle: 0; sweepAngle: 360 * 0.76 }
                }
                // One turn every 0.8 s, clockwise; still under Reduce Motion.
                RotationAnimator on rotation {
                    from: 0; to: 360; duration: 800; loops: Animation.Infinite
                    running: spinner.visible && !strip.reducedMotion
                }
            }
            Rectangle {
                visible: strip.indicator === "ring"
                anchors.centerIn: parent
                width: 7; height: 7; radius: 3.5
                color: "transparent"
                border.width: 1.5
                border.color: strip.statusColour
            }
            Rectangle {
                visible: strip.indicator === "dot"
                anchors.centerIn: parent
                width: 13; height: 13; radius: 6.5
                color: Qt.rgba(strip.statusColour.r, strip.statusColour.g, strip.statusColour.b, 0.12)
                Rectangle { anchors.centerIn: parent; width: 7; height: 7; radius: 3.5; color: strip.statusColour }
            }
        }
        Text {
            id: title
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            text: strip.model.connectionTitle
            textFormat: Text.PlainText
            maximumLineCount: 1
            color: strip.statusColour
            font.pixelSize: 13
            font.weight: Font.DemiBold
            Behavior on text {
                enabled: !strip.reducedMotion
                SequentialAnimation {
                    NumberAnimation { target: title; property: "opacity"; to: 0; duration: 100; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve }
                    PropertyAction {}
                    NumberAnimation { target: title; property: "opacity"; to: 1; duration: 100; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve }
                }
            }
        }
        Text {
            id: detail
            objectName: "detail"
            anchors.verticalCenter: parent.verticalCenter
            // The title keeps its width first; the detail takes what is left and is cut at its end.
            width: Math.max(0, row.width - glyph.width - title.width - 2 * row.spacing)
            horizontalAlignment: Text.AlignRight
            text: strip.model.connectionDetail
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: strip.statusColour
            opacity: 0.75
            font.pixelSize: 12
            font.weight: Font.Medium
            Tip { text: detail.text }
        }
    }
}
