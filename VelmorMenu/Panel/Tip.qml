import QtQuick

// The hover tooltip of a control: shown after a short rest of the pointer.
Item {
    id: tip
    property string text
    property bool shown: false
    anchors.fill: parent
    HoverHandler { id: hover; onHoveredChanged: hovered ? rest.restart() : (rest.stop(), tip.shown = false) }
    Timer { id: rest; interval: 700; onTriggered: tip.shown = true }
    Rectangle {
        visible: tip.shown && tip.text !== ""
        z: 100
        y: parent.height + 2
        width: label.implicitWidth + 12
        height: label.implicitHeight + 6
        radius: 4
        color: Qt.rgba(0.15, 0.15, 0.15, 0.92)
        Text { id: label; anchors.centerIn: parent; text: tip.text; textFormat: Text.PlainText; color: "white"; font.pixelSize: 11 }
    }
}
