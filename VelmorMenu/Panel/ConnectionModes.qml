import QtQuick
import "Look.js" as Look

// "Весь компьютер" / "Только прокси": writes the proxy preference through the model; the proxy option is
// locked while the kill switch is on.
Rectangle {
    id: picker
    property var model
    property color accent
    property bool dark: false
    property bool reducedMotion: false

    readonly property bool proxy: model.proxy
    enabled: !model.busy && model.mode !== "gateway" && model.mode !== "paused"
             && model.mode !== "unavailable" && !model.checkingConnection

    width: parent ? parent.width : 0
    height: 34 + 6
    radius: 12
    color: Qt.rgba(Look.primary(dark).r, Look.primary(dark).g, Look.primary(dark).b, 0.06)
    opacity: enabled ? 1 : 0.55
    Accessible.role: Accessible.Grouping
    Accessible.name: "Режим подключения"

    Item {
        id: options
        anchors.fill: parent
        anchors.margins: 3

        Rectangle {
            objectName: "highlight"
            width: options.width / 2
            height: options.height
            radius: 9
            color: Qt.rgba(picker.accent.r, picker.accent.g, picker.accent.b, 0.14)
            x: picker.proxy ? options.width / 2 : 0
            Behavior on x {
                enabled: !picker.reducedMotion
                NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve }
            }
        }
        // Two halves: the whole machine on the left, the proxy alone on the right.
        Item {
            anchors.fill: parent
            Repeater {
                model: [
                    { value: false, title: "Весь компьютер", symbol: "laptopcomputer", lockable: false },
                    { value: true, title: "Только прокси", symbol: "macwindow", lockable: true }
                ]
                delegate: Item {
                    id: option
                    required property var modelData
                    readonly property bool chosen: modelData.value === picker.proxy
                    readonly property bool locked: modelData.lockable && picker.model.protection !== "off"
                    objectName: modelData.value ? "proxyOption" : "machineOption"
                    enabled: !locked
                    x: modelData.value ? options.width / 2 : 0
                    width: options.width / 2
                    height: options.height
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.title
                    Accessible.selected: chosen
                    Accessible.onPressAction: option.choose()
                    function choose() {
                        if (picker.enabled && option.enabled) picker.model.chooseProxy(modelData.value)
                    }
                    Row {
                        anchors.centerIn: parent
                        spacing: 7
                        Symbol {
                            objectName: "symbol"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 17
                            name: option.locked ? "lock" : option.modelData.symbol
                            colour: label.color
                        }
                        Text {
                            id: label
                            anchors.verticalCenter: parent.verticalCenter
                            text: option.modelData.title
                            textFormat: Text.PlainText
                            maximumLineCount: 1
                            font.pixelSize: 14
                            font.weight: option.chosen ? Font.DemiBold : Font.Medium
                            color: option.chosen ? picker.accent : Look.secondary(picker.dark)
                        }
                    }
                    MouseArea { anchors.fill: parent; enabled: option.enabled && picker.enabled; onClicked: option.choose() }
                    Tip { text: option.locked ? "Сначала выключите Kill Switch" : option.modelData.title }
                }
            }
        }
    }
}
