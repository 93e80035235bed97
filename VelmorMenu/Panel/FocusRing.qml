import QtQuick

// The ring a control draws around itself while it has the keyboard focus.
Rectangle {
    objectName: "focusRing"
    property bool shown: false
    property color colour
    anchors.fill: parent
    color: "transparent"
    border.color: colour
    border.width: shown ? 1.5 : 0
    visible: shown
}
