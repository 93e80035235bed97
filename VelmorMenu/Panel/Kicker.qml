import QtQuick
import "Look.js" as Look

// The section-heading style: upper case, small monospaced semibold, in the secondary colour.
Text {
    property string title
    property bool dark: false
    text: title.toUpperCase()
    textFormat: Text.PlainText
    color: Look.secondary(dark)
    font.family: "monospace"
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.letterSpacing: 0.8
}
