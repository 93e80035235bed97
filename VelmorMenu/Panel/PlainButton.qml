import QtQuick

// A button that draws only its label: a text, optionally behind a symbol.
Item {
    id: button
    property string text
    property string symbol: ""
    property color colour
    property int pixelSize: 14
    property int weight: Font.Medium
    property bool bold: false
    property string family: Qt.application.font.family
    property string tooltip: ""
    property string accessibleName: text
    property bool selected: false
    signal clicked
    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(row.implicitHeight, 20)
    opacity: enabled ? 1 : 0.5
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.selected: selected
    Accessible.onPressAction: if (enabled) button.clicked()
    Keys.onSpacePressed: if (enabled) button.clicked()
    Keys.onReturnPressed: if (enabled) button.clicked()
    Keys.onEnterPressed: if (enabled) button.clicked()
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Symbol {
            visible: button.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            colour: button.colour
            pointSize: button.pixelSize
        }
        Text {
            objectName: "label"
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textFormat: Text.PlainText
            color: button.colour
            font.pixelSize: button.pixelSize
            font.weight: button.bold ? Font.Bold : button.weight
            font.family: button.family
        }
    }
    Rectangle {
        anchors.fill: parent; anchors.margins: -2; radius: 6; color: "transparent"
        border.color: button.colour; border.width: button.activeFocus ? 1 : 0
    }
    Tip { text: button.tooltip }
    MouseArea { anchors.fill: parent; enabled: button.enabled; onClicked: button.clicked() }
}
