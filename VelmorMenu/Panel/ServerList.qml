import QtQuick
import "Look.js" as Look

// The subscription's servers in list order; a press chooses one through the model.
Column {
    id: list
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    objectName: "serverList"
    width: parent ? parent.width : 0
    spacing: 0
    enabled: pages.listEnabled
    opacity: pages.listOpacity

    Item {
        width: parent.width
        height: 28
        Kicker {
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            title: "Сервер"
            dark: list.dark
        }
        Text {
            objectName: "subscription"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width * 0.6)
            horizontalAlignment: Text.AlignRight
            text: list.model.subscriptionHost
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 11
            font.family: "monospace"
            color: Look.secondary(list.dark)
        }
    }

    ListView {
        id: rows
        objectName: "rows"
        width: parent.width
        height: 117
        clip: true
        spacing: 0
        model: list.pages.serverRows
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        delegate: Rectangle {
            id: row
            // The row's values; the list model changes them in place, so the row (its animation
            // and the list's scroll position with it) lives as long as its server does.
            required property int index
            required property string serverId
            required property string name
            required property bool symbol
            required property bool chosen
            required property string latency
            objectName: "server" + index
            width: rows.width - (rows.interactive ? 6 : 0)
            height: 39
            radius: 10
            color: chosen ? Qt.rgba(list.accent.r, list.accent.g, list.accent.b, 0.14) : "transparent"
            Behavior on color { enabled: !list.reducedMotion; ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: name
            Accessible.selected: chosen
            Accessible.onPressAction: list.pages.choose(serverId)
            Keys.onSpacePressed: list.pages.choose(serverId)
            Keys.onReturnPressed: list.pages.choose(serverId)
            Keys.onEnterPressed: list.pages.choose(serverId)
            onActiveFocusChanged: if (activeFocus) rows.positionViewAtIndex(index, ListView.Contain)
            FocusRing { shown: row.activeFocus; colour: list.accent; radius: row.radius }

            Item {
                id: lead
                objectName: "serverSymbol"
                visible: row.symbol
                anchors.left: parent.left
                anchors.leftMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                width: visible ? 21 : 0
                height: 21
                Symbol { anchors.centerIn: parent; name: "server.rack"; colour: Look.secondary(list.dark); pointSize: 16 }
            }
            // A row that begins with a flag has no symbol; its name after the flag starts where
            // the names of the other rows do, and the flag sits in the symbol's place.
            TextMetrics {
                id: flag
                font: nameText.font
                text: row.symbol ? "" : /^\S*\s*/.exec(row.name)[0]
            }
            Text {
                id: nameText
                objectName: "serverName"
                // Where the name proper begins, after the flag that leads it.
                readonly property real nameStart: x + (row.symbol ? 0 : flag.advanceWidth)
                anchors.left: lead.right
                anchors.leftMargin: row.symbol ? 14 : Math.max(0, 21 + 14 - flag.advanceWidth)
                anchors.right: trail.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                color: Look.primary(list.dark)
                font.pixelSize: 14
                font.weight: row.chosen ? Font.DemiBold : Font.Medium
            }
            Row {
                id: trail
                anchors.right: parent.right
                anchors.rightMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                spacing: 14
                Text {
                    objectName: "latency"
                    visible: row.latency !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.latency
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.family: "monospace"
                    color: Look.secondary(list.dark)
                    Tip { text: "Время установки защищённого соединения через сервер" }
                }
                SelectionMark {
                    objectName: "selectionMark"
                    anchors.verticalCenter: parent.verticalCenter
                    chosen: row.chosen
                    accent: list.accent
                }
            }
            MouseArea { anchors.fill: parent; onClicked: list.pages.choose(row.serverId) }
        }
        Rectangle {
            objectName: "scrollIndicator"
            visible: rows.interactive
            anchors.right: parent.right
            width: 3
            radius: 1.5
            y: rows.visibleArea.yPosition * rows.height
            height: rows.visibleArea.heightRatio * rows.height
            color: Look.secondary(list.dark)
        }
    }
}
