import QtQuick
import "Symbols.js" as Symbols
import "Look.js" as Look

// A system symbol by its name in the symbols table, in one colour.
Image {
    property string name
    property color colour: "black"
    property int pointSize: 16
    width: pointSize
    height: pointSize
    sourceSize: Qt.size(pointSize * 2, pointSize * 2)
    fillMode: Image.PreserveAspectFit
    source: name === "" ? "" : "image://symbol/" + Symbols.names[name] + "/" + Look.hex(colour)
    Accessible.ignored: true
}
