import QtQuick
import "Look.js" as Look

// The connection mode, the home gateway, the kill switch, the editors, the subscription, quitting.
// The problem and the quit button close the page below the scrolling part, so that they are never
// below the fold.
Item {
    id: settings
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    signal quitRequested
    objectName: "settingsContent"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0

    // The focus restore of the panel's back(): the kill-switch row opened the kill-switch page.
    function restoreFocus(page) { if (page === "protection") killSwitchRow.forceActiveFocus() }

    // The desktop's quit shortcut while this page shows.
    Shortcut {
        sequence: "Ctrl+Q"
        enabled: settings.visible
        context: Qt.WindowShortcut
        onActivated: settings.quitRequested()
    }

    Flickable {
        id: scroll
        objectName: "settingsScroll"
        width: parent.width
        height: parent.height - footer.height
        contentHeight: content.height + 12
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.DragAndOvershootBounds

    Rectangle {
        objectName: "scrollIndicator"
        visible: scroll.interactive
        parent: scroll
        anchors.right: parent.right
        width: 3; radius: 1.5
        y: scroll.visibleArea.yPosition * scroll.height
        height: scroll.visibleArea.heightRatio * scroll.height
        color: Look.secondary(settings.dark)
        z: 2
    }

    Column {
        id: content
        objectName: "settingsItems"
        x: 4
        y: 12
        // Room for the scroll indicator beside the items, not over their right edge.
        width: scroll.width - 8 - (scroll.interactive ? 6 : 0)
        spacing: 10

        Text {
            text: "Режим подключения"
            textFormat: Text.PlainText
            color: Look.primary(settings.dark)
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        ConnectionModes {
            model: settings.model
            accent: settings.accent
            dark: settings.dark
            reducedMotion: settings.reducedMotion
        }
        Note { objectName: "modeNote"; text: settings.pages.modeNote; dark: settings.dark }

        Item {
            width: parent.width
            height: 22
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Дома через Gateway"
                textFormat: Text.PlainText
                color: Look.primary(settings.dark)
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Rectangle {
                id: gatewaySwitch
                objectName: "gatewaySwitch"
                readonly property bool on: settings.model.autoGateway
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 38; height: 22; radius: 11
                enabled: !settings.model.busy
                opacity: enabled ? 1 : 0.5
                color: on ? settings.accent : Qt.rgba(0.5, 0.5, 0.5, 0.35)
                activeFocusOnTab: true
                Accessible.role: Accessible.CheckBox
                Accessible.name: "Дома через Gateway"
                Accessible.checkable: true
                Accessible.checked: on
                Accessible.onPressAction: if (enabled) settings.pages.setAutoGateway(!on)
                Keys.onSpacePressed: if (enabled) settings.pages.setAutoGateway(!on)
                Keys.onReturnPressed: if (enabled) settings.pages.setAutoGateway(!on)
                Keys.onEnterPressed: if (enabled) settings.pages.setAutoGateway(!on)
                FocusRing { anchors.margins: -3; shown: gatewaySwitch.activeFocus; colour: settings.accent; radius: 14 }
                Rectangle {
                    x: gatewaySwitch.on ? parent.width - width - 2 : 2
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18; height: 18; radius: 9
                    color: "white"
                }
                MouseArea { anchors.fill: parent; enabled: gatewaySwitch.enabled; onClicked: settings.pages.setAutoGateway(!gatewaySwitch.on) }
            }
        }
        Note { objectName: "gatewayNote"; text: settings.pages.gatewayNote; dark: settings.dark }

        Item {
            id: killSwitchRow
            objectName: "settingsKillSwitch"
            width: parent.width
            height: 30
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: "Kill Switch " + state.text
            Accessible.onPressAction: settings.model.page = "protection"
            Keys.onSpacePressed: settings.model.page = "protection"
            Keys.onReturnPressed: settings.model.page = "protection"
            Keys.onEnterPressed: settings.model.page = "protection"
            FocusRing { radius: 6; colour: settings.accent; shown: killSwitchRow.activeFocus }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Symbol { objectName: "killSwitchSymbol"; anchors.verticalCenter: parent.verticalCenter; name: settings.pages.killSwitchSymbol; colour: settings.accent; pointSize: 15 }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Kill Switch"
                    textFormat: Text.PlainText
                    color: Look.primary(settings.dark)
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    id: state
                    objectName: "killSwitchState"
                    anchors.verticalCenter: parent.verticalCenter
                    text: settings.pages.killSwitchState
                    textFormat: Text.PlainText
                    color: settings.pages.killSwitchStateTone === "orange" ? Look.orange(settings.dark) : settings.accent
                    font.pixelSize: 13
                }
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "chevron.right"; colour: Look.secondary(settings.dark); pointSize: 12 }
            }
            MouseArea { anchors.fill: parent; onClicked: settings.model.page = "protection" }
        }

        Repeater {
            model: [
                { name: "rules", title: "Правила маршрутизации" },
                { name: "networks", title: "Локальные сети" }
            ]
            Item {
                id: editorRow
                required property var modelData
                objectName: modelData.name + "Row"
                width: content.width
                height: 30
                enabled: !settings.model.busy
                opacity: enabled ? 1 : 0.5
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: modelData.title
                Accessible.onPressAction: if (enabled) open()
                Keys.onSpacePressed: if (enabled) open()
                Keys.onReturnPressed: if (enabled) open()
                Keys.onEnterPressed: if (enabled) open()
                function open() {
                    if (modelData.name === "rules") settings.pages.openRules("settings")
                    else settings.model.page = "networks"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: editorRow.modelData.title
                    textFormat: Text.PlainText
                    color: Look.primary(settings.dark)
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Text {
                        objectName: "count"
                        anchors.verticalCenter: parent.verticalCenter
                        text: String(editorRow.modelData.name === "rules" ? settings.pages.ruleCount : settings.pages.networkCount)
                        textFormat: Text.PlainText
                        color: Look.secondary(settings.dark)
                        font.pixelSize: 14
                    }
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "chevron.right"; colour: Look.secondary(settings.dark); pointSize: 12 }
                }
                MouseArea { anchors.fill: parent; enabled: editorRow.enabled; onClicked: editorRow.open() }
            }
        }

        Item {
            width: parent.width
            height: 18
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Подписка"
                textFormat: Text.PlainText
                color: Look.primary(settings.dark)
                font.pixelSize: 14
                font.weight: Font.Medium
            }
            Text {
                objectName: "subscriptionHost"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - 90)
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideMiddle
                maximumLineCount: 1
                text: settings.model.subscriptionHost
                textFormat: Text.PlainText
                color: Look.secondary(settings.dark)
                font.pixelSize: 14
            }
        }
        Item {
            objectName: "subscriptionButtons"
            width: parent.width
            height: 20
            enabled: settings.pages.subscriptionButtonsEnabled
            PlainButton {
                objectName: "refreshSubscription"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: "Обновить"
                colour: settings.accent
                pixelSize: 13
                onClicked: settings.pages.retrySubscription()
            }
            PlainButton {
                objectName: "replaceSubscription"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Заменить из буфера"
                colour: settings.accent
                pixelSize: 13
                onClicked: settings.pages.paste()
            }
        }

    }
    }

    Column {
        id: footer
        objectName: "settingsFooter"
        anchors.bottom: parent.bottom
        x: 4
        width: parent.width - 8
        topPadding: 10
        spacing: 10

        Note {
            objectName: "settingsProblem"
            visible: settings.model.problem !== ""
            width: parent.width
            text: settings.model.problem
            dark: settings.dark
        }

        PlainButton {
            objectName: "settingsQuit"
            text: "Завершить Velmor"
            colour: Look.secondary(settings.dark)
            onClicked: settings.quitRequested()
        }
    }
}
