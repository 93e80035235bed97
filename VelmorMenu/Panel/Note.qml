import QtQuick
import "Look.js" as Look

// An explanatory line under a control: up to three lines, secondary.
Text {
    property bool dark: false
    width: parent ? parent.width : implicitWidth
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    maximumLineCount: 3
    elide: Text.ElideRight
    font.pixelSize: 13
    font.weight: Font.Normal
    color: Look.secondary(dark)
}
