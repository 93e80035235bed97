import QtQuick
import "Look.js" as Look

// The everyday control: power, the time or the proxy addresses, the kill switch, the servers and
// a summary of the routes.
Item {
    id: home
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    property string hint
    objectName: "homeContent"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0

    // The focus restore of the panel's back(): the routes card opened the routes page.
    function restoreFocus(page) { if (page === "routes") routesCard.forceActiveFocus() }

    readonly property real fixedHeight: power.height + statusArea.height + (killSwitchRow.visible ? killSwitchRow.height : 0)
        + middle.height + routesCard.height + 8
    readonly property real spare: Math.max(0, height - fixedHeight)

    Column {
        width: parent.width
        spacing: 0

        // The power button.
        Item {
            id: power
            objectName: "powerButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 92; height: 88
            enabled: home.pages.powerEnabled
            readonly property color tint: home.pages.powerLit ? home.accent : Look.secondary(home.dark)
            property color shown: tint
            Behavior on shown { enabled: !home.reducedMotion; ColorAnimation { duration: 800; easing.type: Easing.OutQuad } }
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: home.pages.powerLabel
            Accessible.onPressAction: if (enabled) home.pages.power()
            Keys.onSpacePressed: if (enabled) home.pages.power()
            Keys.onReturnPressed: if (enabled) home.pages.power()
            Keys.onEnterPressed: if (enabled) home.pages.power()
            FocusRing { shown: power.activeFocus; colour: home.accent; radius: 14 }
            // The glow: soft rings of the accent, clear while off.
            Repeater {
                model: 4
                Rectangle {
                    required property int index
                    anchors.centerIn: parent
                    width: 46 + (index + 1) * 5.5; height: width; radius: width / 2
                    color: "transparent"
                    border.width: 5.5
                    border.color: Qt.rgba(power.shown.r, power.shown.g, power.shown.b,
                                          home.pages.powerLit ? 0.64 * (0.32 - index * 0.07) : 0)
                }
            }
            Symbol {
                objectName: "powerGlyph"
                anchors.centerIn: parent
                name: "power"
                colour: power.shown
                pointSize: 45
            }
            Tip { text: home.pages.powerTooltip }
            MouseArea { anchors.fill: parent; enabled: power.enabled; onClicked: home.pages.power() }
        }

        // The status area, always 40 high.
        Item {
            id: statusArea
            objectName: "statusArea"
            width: parent.width
            height: 40
            readonly property string kind: home.pages.statusArea
            Text {
                objectName: "hint"
                visible: statusArea.kind === "hint"
                anchors.fill: parent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
                text: home.hint
                textFormat: Text.PlainText
                color: Look.secondary(home.dark)
                font.pixelSize: 12
            }
            PlainButton {
                id: elapsed
                objectName: "elapsed"
                visible: statusArea.kind === "elapsed"
                anchors.centerIn: parent
                property date now: new Date()
                text: visible ? home.pages.elapsed(now, home.pages.since, home.pages.words) : ""
                colour: home.accent
                weight: Font.DemiBold
                family: "monospace"
                tooltip: "Изменить формат времени"
                onVisibleChanged: now = new Date()
                onClicked: home.pages.toggleTime()
                Timer { interval: 1000; repeat: true; running: elapsed.visible; onTriggered: elapsed.now = new Date() }
            }
            Row {
                objectName: "proxyControls"
                visible: statusArea.kind === "proxyControls"
                anchors.centerIn: parent
                spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "127.0.0.1:8082"
                    textFormat: Text.PlainText
                    color: Look.primary(home.dark)
                    font.pixelSize: 12
                    font.family: "monospace"
                }
                Repeater {
                    model: ["SOCKS5", "HTTP"]
                    PlainButton {
                        required property string modelData
                        objectName: "copy" + modelData
                        anchors.verticalCenter: parent.verticalCenter
                        width: 55
                        text: home.pages.copied === modelData ? "Готово" : modelData
                        colour: home.accent
                        pixelSize: 12
                        bold: true
                        tooltip: "Скопировать " + modelData
                        onClicked: home.pages.copyAddress(modelData)
                    }
                }
            }
        }

        PlainButton {
            id: killSwitchRow
            objectName: "killSwitchRow"
            visible: home.pages.showsKillSwitchRow
            anchors.horizontalCenter: parent.horizontalCenter
            height: 26
            text: home.pages.protectionTitle
            symbol: home.pages.killSwitchRowSymbol
            colour: home.pages.killSwitchRowTone === "orange" ? Look.orange(home.dark)
                  : home.pages.killSwitchRowTone === "secondary" ? Look.secondary(home.dark) : home.accent
            pixelSize: 12
            weight: Font.DemiBold
            onClicked: home.model.page = "protection"
        }

        Item { width: 1; height: home.spare > 6 ? (home.spare - 6) / 2 : 0 }

        // The middle: the servers, or the service's own status while paused or unreachable.
        Item {
            id: middle
            width: parent.width
            height: 145
            ServerList {
                visible: !home.pages.showsServiceStatus
                model: home.model
                pages: home.pages
                accent: home.accent
                dark: home.dark
                reducedMotion: home.reducedMotion
            }
            Column {
                objectName: "serviceStatus"
                visible: home.pages.showsServiceStatus
                width: parent.width
                height: 145
                spacing: 10
                Symbol {
                    objectName: "serviceSymbol"
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: home.pages.serviceStatusSymbol
                    colour: Look.secondary(home.dark)
                    pointSize: 22
                }
                Text {
                    objectName: "lastCheck"
                    visible: home.pages.lastCheck !== ""
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: home.pages.lastCheck
                    textFormat: Text.PlainText
                    color: Look.secondary(home.dark)
                    font.pixelSize: 12
                }
                Text {
                    objectName: "serviceText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: home.pages.serviceStatusText
                    textFormat: Text.PlainText
                    color: Look.secondary(home.dark)
                    font.pixelSize: 13
                }
                ActionButton {
                    objectName: "checkAgain"
                    title: "Проверить ещё раз"
                    accent: home.accent
                    busy: home.model.busy
                    onPressed: home.pages.retry()
                }
            }
        }

        Item { width: 1; height: home.spare > 6 ? (home.spare - 6) / 2 + 6 : home.spare }

        // The routes card.
        Item {
            id: routesCard
            objectName: "routesCard"
            width: parent.width
            height: 27 + 34 + 34
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: "Маршруты"
            Accessible.description: "Маршруты и DNS"
            Accessible.onPressAction: home.model.page = "routes"
            Keys.onSpacePressed: home.model.page = "routes"
            Keys.onReturnPressed: home.model.page = "routes"
            Keys.onEnterPressed: home.model.page = "routes"
            FocusRing { radius: 10; colour: home.accent; shown: routesCard.activeFocus }
            Column {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 0
                Item {
                    width: parent.width
                    height: 27
                    Kicker { anchors.verticalCenter: parent.verticalCenter; title: "Маршруты"; dark: home.dark }
                    Symbol {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        colour: Look.secondary(home.dark)
                        pointSize: 12
                    }
                }
                RouteRow { objectName: "personalRoute"; symbol: "globe"; title: "Интернет"; value: home.pages.personal; dark: home.dark }
                RouteRow { objectName: "workRoute"; symbol: "briefcase"; title: "Рабочая сеть"; value: home.pages.work; dark: home.dark }
            }
            Tip { text: "Маршруты и DNS" }
            MouseArea { anchors.fill: parent; onClicked: home.model.page = "routes" }
        }

        Item { width: 1; height: 8 }
    }
}
