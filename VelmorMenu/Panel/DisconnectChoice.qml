import QtQuick
import "Look.js" as Look

// Disconnecting while the kill switch is armed: with it, or leaving it on.
Column {
    id: choice
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    // Which choice the pointer is over: null, true (disarm) or false (keep).
    property var hovered: null
    objectName: "disconnectChoice"
    width: parent ? parent.width : 0
    spacing: 14

    readonly property color warningTint: dark ? Qt.rgba(1.0, 0.76, 0.47, 1) : Qt.rgba(0.58, 0.31, 0.04, 1)

    function enter(disarm) { hovered = disarm }
    function leave(disarm) { if (hovered === disarm) hovered = null }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        bottomPadding: 15
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Отключить VPN?"
            textFormat: Text.PlainText
            color: Look.primary(choice.dark)
            font.pixelSize: 20
            font.bold: true
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 5
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.shield"; colour: choice.accent; pointSize: 13 }
            Text {
                objectName: "choiceHeader"
                anchors.verticalCenter: parent.verticalCenter
                text: choice.pages.choiceHeader
                textFormat: Text.PlainText
                color: choice.accent
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
        }
    }

    Repeater {
        model: [
            { disarm: true, title: "Отключить VPN и Kill Switch", detail: "Обычная сеть компьютера снова доступна, в том числе через домашний Gateway." },
            { disarm: false, title: "Отключить только VPN", detail: "" }
        ]
        Rectangle {
            id: option
            required property var modelData
            readonly property bool disarm: modelData.disarm
            readonly property string detailText: disarm ? modelData.detail : choice.pages.keepDetail
            readonly property color tint: disarm ? choice.warningTint : choice.accent
            objectName: disarm ? "disarmChoice" : "keepChoice"
            width: choice.width
            height: content.implicitHeight + 26
            radius: 4
            color: Qt.rgba(tint.r, tint.g, tint.b, choice.hovered === disarm ? 0.18 : 0.1)
            Behavior on color { enabled: !choice.reducedMotion; ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: modelData.title
            Accessible.description: detailText
            Accessible.onPressAction: choice.pages.stop(disarm)
            Keys.onSpacePressed: choice.pages.stop(disarm)
            Keys.onReturnPressed: choice.pages.stop(disarm)
            Keys.onEnterPressed: choice.pages.stop(disarm)
            FocusRing { shown: option.activeFocus; colour: option.tint; radius: option.radius }
            Row {
                id: content
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 11
                Item {
                    width: 22; height: 22
                    ShieldIcon { anchors.centerIn: parent; warning: option.disarm; pointSize: 18; minusSize: 9; colour: option.tint }
                }
                Column {
                    width: content.width - 22 - 14 - 22
                    spacing: 5
                    Text {
                        width: parent.width
                        text: option.modelData.title
                        textFormat: Text.PlainText
                        color: option.tint
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "choiceDetail"
                        width: parent.width
                        wrapMode: Text.WordWrap
                        lineHeight: 1.15
                        text: option.detailText
                        textFormat: Text.PlainText
                        color: Look.secondary(choice.dark)
                        font.pixelSize: 13  // 12.5 in whole pixels
                    }
                }
                Item {
                    width: 14; height: 22
                    anchors.verticalCenter: parent.verticalCenter
                    Symbol { anchors.centerIn: parent; name: "chevron.right"; colour: option.tint; pointSize: 12 }
                }
            }
            MouseArea {
                objectName: "pointer"
                anchors.fill: parent
                hoverEnabled: true
                onEntered: choice.enter(option.disarm)
                onExited: choice.leave(option.disarm)
                onClicked: choice.pages.stop(option.disarm)
            }
        }
    }

    Item {
        width: parent.width
        height: 36 + 5
        PlainButton {
            objectName: "cancelChoice"
            anchors.bottom: parent.bottom
            width: parent.width
            height: 36
            text: "Отмена"
            colour: choice.accent
            weight: Font.DemiBold
            onClicked: choice.model.confirming = false
        }
    }
}
