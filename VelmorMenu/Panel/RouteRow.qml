import QtQuick
import "Look.js" as Look

// A symbol, a title and a value on one line; the value shrinks to 85 % before it is cut.
Item {
    id: route
    property string symbol
    property string title
    property string value
    property bool dark: false
    width: parent ? parent.width : 0
    height: 34
    Row {
        id: lead
        anchors.verticalCenter: parent.verticalCenter
        spacing: 11
        Item {
            width: 19; height: 19
            anchors.verticalCenter: parent.verticalCenter
            Symbol { anchors.centerIn: parent; name: route.symbol; colour: Look.secondary(route.dark); pointSize: 15 }
        }
        Text {
            objectName: "routeTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: route.title
            textFormat: Text.PlainText
            color: Look.primary(route.dark)
            font.pixelSize: 14
            font.weight: Font.Medium
        }
    }
    Text {
        objectName: "routeValue"
        anchors.left: lead.right
        anchors.leftMargin: 11
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignRight
        text: route.value
        textFormat: Text.PlainText
        color: Look.secondary(route.dark)
        font.pixelSize: 13
        font.weight: Font.Medium
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
