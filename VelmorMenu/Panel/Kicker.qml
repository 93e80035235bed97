import QtQuick
import "Look.js" as Look

// A section heading: upper-cased, small, monospaced, spaced out, secondary.
Text {
    property bool dark: false
    textFormat: Text.PlainText
    font.capitalization: Font.AllUppercase
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.family: "monospace"
    font.letterSpacing: 0.8
    color: Look.secondary(dark)
}
