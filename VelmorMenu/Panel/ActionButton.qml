import QtQuick

// The primary action: a full-width, 38 high button on the accent at 14 %.
Rectangle {
    id: button
    property string title
    property color accent
    property bool busy: false
    signal pressed
    enabled: !busy
    width: parent ? parent.width : 0
    height: 38
    radius: 10
    color: Qt.rgba(accent.r, accent.g, accent.b, 0.14)
    opacity: enabled ? 1 : 0.5
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: if (enabled) button.pressed()
    Keys.onSpacePressed: if (enabled) button.pressed()
    Keys.onReturnPressed: if (enabled) button.pressed()
    Keys.onEnterPressed: if (enabled) button.pressed()
    FocusRing { shown: button.activeFocus; colour: button.accent; radius: button.radius }
    Text {
        anchors.centerIn: parent
        text: button.title
        textFormat: Text.PlainText
        color: button.accent
        font.pixelSize: 17
        font.weight: Font.DemiBold
    }
    MouseArea { anchors.fill: parent; enabled: button.enabled; onClicked: button.pressed() }
}
