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
            required property var modelData
            required property int index
            objectName: "server" + index
            readonly property bool chosen: modelData.chosen
            width: rows.width - (rows.interactive ? 6 : 0)
            height: 39
            radius: 10
            color: chosen ? Qt.rgba(list.accent.r, list.accent.g, list.accent.b, 0.14) : "transparent"
            Behavior on color { enabled: !list.reducedMotion; ColorAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: modelData.name
            Accessible.selected: chosen
            Accessible.onPressAction: list.pages.choose(modelData.id)
            Keys.onSpacePressed: list.pages.choose(modelData.id)

            Item {
                id: lead
                objectName: "serverSymbol"
                visible: row.modelData.symbol
                anchors.left: parent.left
                anchors.leftMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                width: visible ? 21 : 0
                height: 21
                Symbol { anchors.centerIn: parent; name: "server.rack"; colour: Look.secondary(list.dark); pointSize: 16 }
            }
            Text {
                objectName: "serverName"
                anchors.left: lead.right
                anchors.leftMargin: row.modelData.symbol ? 14 : 0
                anchors.right: trail.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: row.modelData.name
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
                    visible: row.modelData.latency !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.modelData.latency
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
            MouseArea { anchors.fill: parent; onClicked: list.pages.choose(row.modelData.id) }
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
