import QtQuick
import "Look.js" as Look

// Where personal traffic, work traffic and names go now; the uplink; a check again.
Column {
    id: routes
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    objectName: "routesContent"
    x: 6
    // Centred in the page area; a taller page starts at its top.
    y: parent ? Math.max(0, (parent.height - height) / 2) : 0
    width: parent ? parent.width - 12 : 0
    spacing: 15

    Repeater {
        model: [
            { name: "internet", symbol: "globe", title: "Интернет" },
            { name: "work", symbol: "briefcase", title: "Рабочая сеть" },
            { name: "dns", symbol: "externaldrive", title: "DNS" }
        ]
        Column {
            required property var modelData
            objectName: "section_" + modelData.name
            width: routes.width
            spacing: 2
            RouteRow {
                symbol: parent.modelData.symbol
                title: parent.modelData.title
                value: parent.modelData.name === "internet" ? routes.pages.personal
                     : parent.modelData.name === "work" ? routes.pages.work : routes.pages.dns
                dark: routes.dark
            }
            Note {
                objectName: "note"
                text: parent.modelData.name === "internet" ? routes.pages.internetNote
                    : parent.modelData.name === "work" ? routes.pages.workNote : routes.pages.dnsNote
                dark: routes.dark
            }
        }
    }

    Text {
        objectName: "uplink"
        visible: routes.pages.uplinkLine !== ""
        width: parent.width
        elide: Text.ElideRight
        text: routes.pages.uplinkLine
        textFormat: Text.PlainText
        color: routes.accent
        font.pixelSize: 13
        font.family: "monospace"
    }

    Note {
        objectName: "routesProblem"
        visible: routes.pages.routesProblem !== ""
        text: routes.pages.routesProblem
        dark: routes.dark
    }

    ActionButton {
        objectName: "routesCheck"
        title: routes.pages.checkTitle
        accent: routes.accent
        busy: routes.model.busy
        onPressed: routes.pages.retry()
    }
}
