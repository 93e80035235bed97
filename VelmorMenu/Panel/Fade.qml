import QtQuick
import "Look.js" as Look

// One page of the page area: it fades in when it becomes the shown page and out when another
// takes its place, and takes no input while it goes.
Item {
    property bool shown: false
    property bool reducedMotion: false
    anchors.fill: parent
    visible: shown || opacity > 0
    enabled: shown
    opacity: shown ? 1 : 0
    Behavior on opacity { enabled: !reducedMotion; NumberAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }
}
