import QtQuick

// The check mark of the chosen row; invisible but in place on the others, so the rows line up.
Item {
    property bool chosen: false
    property color accent
    width: 20
    height: 20
    Accessible.ignored: true
    Symbol {
        objectName: "mark"
        anchors.centerIn: parent
        name: "checkmark.circle.fill"
        colour: parent.accent
        pointSize: 18
        opacity: parent.chosen ? 1 : 0
    }
}
