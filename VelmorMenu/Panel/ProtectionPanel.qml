import QtQuick
import "Look.js" as Look

// The kill-switch page: what protection does now, its three modes, and one block below them.
Item {
    id: page
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    objectName: "protectionPanel"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0

    // The settings page's kill-switch row takes the focus back; nothing here carries it.
    function restoreFocus(page) {}

    readonly property color headerColour: pages.warning ? Look.orange(dark) : accent

    Column {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        anchors.topMargin: 6
        spacing: 7

        Item {
            objectName: "protectionHeader"
            width: parent.width
            height: 57
            Accessible.role: Accessible.StaticText
            Accessible.name: status.text + ". " + detail.text
            Row {
                anchors.left: parent.left
                anchors.leftMargin: 5
                anchors.right: parent.right
                anchors.rightMargin: 5
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                ShieldIcon {
                    objectName: "headerIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    warning: page.pages.warning
                    colour: page.headerColour
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        id: status
                        objectName: "protectionStatus"
                        text: page.pages.protectionStatus
                        textFormat: Text.PlainText
                        color: page.headerColour
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Text {
                        id: detail
                        objectName: "protectionDetail"
                        width: page.width - 70
                        wrapMode: Text.WordWrap
                        text: page.pages.protectionDetail
                        textFormat: Text.PlainText
                        color: Look.secondary(page.dark)
                        font.pixelSize: 12
                    }
                }
            }
        }

        Kicker {
            leftPadding: 8
            title: "ЕСЛИ VPN ОТКЛЮЧИТСЯ"
            dark: page.dark
        }

        Column {
            width: parent.width
            spacing: 3
            Repeater {
                model: page.pages.modeRows
                Rectangle {
                    id: row
                    // Changed in place by the list model, so a new current row animates.
                    required property string mode
                    required property string title
                    required property string description
                    required property bool current
                    required property bool available
                    objectName: "mode_" + mode
                    width: parent.width
                    // 68 high; a description that needs more lines makes the row taller.
                    height: Math.max(68, texts.implicitHeight + 16)
                    radius: 11
                    enabled: available
                    opacity: enabled ? 1 : 0.5
                    color: current ? Qt.rgba(page.accent.r, page.accent.g, page.accent.b, 0.1) : "transparent"
                    Behavior on color { enabled: !page.reducedMotion; ColorAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: title
                    Accessible.description: description
                    Accessible.selected: current
                    Accessible.onPressAction: if (enabled) page.pages.tapMode(mode, current)
                    Keys.onSpacePressed: if (enabled) page.pages.tapMode(mode, current)
                    Keys.onReturnPressed: if (enabled) page.pages.tapMode(mode, current)
                    Keys.onEnterPressed: if (enabled) page.pages.tapMode(mode, current)
                    FocusRing { shown: row.activeFocus; colour: page.accent; radius: row.radius }
                    Column {
                        id: texts
                        objectName: "modeTexts"
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.right: mark.left
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3
                        Text {
                            objectName: "modeTitle"
                            text: row.title
                            textFormat: Text.PlainText
                            color: row.current ? page.accent : Look.primary(page.dark)
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.WordWrap
                            maximumLineCount: 3
                            text: row.description
                            textFormat: Text.PlainText
                            color: Look.secondary(page.dark)
                            font.pixelSize: 13  // 12.5 in whole pixels
                        }
                    }
                    SelectionMark {
                        id: mark
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        chosen: row.current
                        accent: page.accent
                    }
                    MouseArea { anchors.fill: parent; enabled: row.enabled; onClicked: page.pages.tapMode(row.mode, row.current) }
                }
            }
        }

        // The one block below the rows.
        Column {
            objectName: "offConfirmation"
            visible: page.pages.block === "offConfirmation"
            width: parent.width
            spacing: 4
            Text {
                text: "Снять защиту для всего компьютера?"
                textFormat: Text.PlainText
                color: Look.primary(page.dark)
                font.pixelSize: 14
                font.weight: Font.Medium
            }
            Item {
                width: parent.width
                height: 30
                PlainButton {
                    objectName: "keepProtection"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Оставить"
                    colour: page.accent
                    onClicked: page.model.confirmDisable = false
                }
                PlainButton {
                    objectName: "turnOff"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Выключить"
                    colour: Look.red(page.dark)
                    onClicked: page.pages.setProtection("off")
                }
            }
        }
        Column {
            objectName: "refusedMode"
            visible: page.pages.block === "refusedMode"
            width: parent.width
            spacing: 6
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: page.model.problem
                textFormat: Text.PlainText
                color: Look.secondary(page.dark)
                font.pixelSize: 12
            }
            PlainButton {
                objectName: "retryRejected"
                text: "Повторить включение"
                colour: page.accent
                enabled: !page.model.busy
                onClicked: page.pages.retryRejected()
            }
        }
        Column {
            objectName: "recheck"
            visible: page.pages.block === "recheck"
            width: parent.width
            spacing: 6
            Text {
                objectName: "recheckProblem"
                visible: page.pages.recheckProblem !== ""
                width: parent.width
                wrapMode: Text.WordWrap
                text: page.pages.recheckProblem
                textFormat: Text.PlainText
                color: Look.secondary(page.dark)
                font.pixelSize: 12
            }
            PlainButton {
                objectName: "recheckButton"
                text: "Проверить ещё раз"
                colour: page.accent
                enabled: !page.model.busy
                onClicked: page.pages.retry()
            }
        }
        Column {
            objectName: "rulesLink"
            visible: page.pages.block === "rulesLink"
            width: parent.width
            spacing: 4
            Item {
                id: rulesButton
                objectName: "rulesButton"
                width: parent.width
                height: 32
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "Правила маршрутизации"
                Accessible.onPressAction: page.pages.openRules("protection")
                Keys.onSpacePressed: page.pages.openRules("protection")
                Keys.onReturnPressed: page.pages.openRules("protection")
                Keys.onEnterPressed: page.pages.openRules("protection")
                Text {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Правила маршрутизации"
                    textFormat: Text.PlainText
                    color: page.accent
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Symbol { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; name: "chevron.right"; colour: page.accent; pointSize: 12 }
                MouseArea { anchors.fill: parent; onClicked: page.pages.openRules("protection") }
            }
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Защита действует в режиме «Весь компьютер». Для рабочей сети нужен раздельный DNS."
                textFormat: Text.PlainText
                color: Look.secondary(page.dark)
                font.pixelSize: 13  // 12.5 in whole pixels
            }
        }
    }
}
