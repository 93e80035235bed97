import QtQuick

// The kill-switch shield: checked while armed, crossed by a minus in its warning form.
Item {
    property bool warning: false
    property bool checked: !warning
    property color colour
    property int pointSize: 28
    property int minusSize: 12
    width: pointSize
    height: pointSize
    Accessible.ignored: true
    Symbol { anchors.centerIn: parent; name: parent.checked ? "checkmark.shield" : "shield"; colour: parent.colour; pointSize: parent.pointSize }
    Rectangle {
        objectName: "minus"
        visible: parent.warning
        anchors.centerIn: parent
        width: parent.minusSize * 0.7
        height: Math.max(2, parent.minusSize / 5)
        radius: height / 2
        color: parent.colour
    }
}
