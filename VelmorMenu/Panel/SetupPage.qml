import QtQuick
import "Look.js" as Look

// While no server can be used: paste a subscription link, retry it, or pick a first server.
Column {
    id: setup
    property var model
    property var pages
    property color accent
    property bool dark: false
    property bool reducedMotion: false
    signal quitRequested
    objectName: "setupContent"
    width: parent ? parent.width : 0
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    spacing: 16

    PlainButton {
        objectName: "setupKillSwitch"
        visible: setup.pages.setupShortcut !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        text: setup.pages.setupShortcut
        colour: setup.accent
        onClicked: setup.model.page = "protection"
    }

    // No servers yet: the subscription link.
    Column {
        objectName: "addSubscription"
        visible: !setup.model.hasServers
        width: parent.width
        spacing: 16
        Anchor {
            objectName: "setupLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 46; height: 46
            colour: setup.accent
            lineWidth: 2.5
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Добавьте подписку"
            textFormat: Text.PlainText
            color: Look.primary(setup.dark)
            font.pixelSize: 22
            font.bold: true
        }
        Text {
            objectName: "setupExplanation"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(286, parent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: setup.pages.setupExplanation
            textFormat: Text.PlainText
            color: Look.secondary(setup.dark)
            font.pixelSize: 14
            font.weight: Font.Medium
        }
        ActionButton {
            objectName: "pasteButton"
            title: setup.pages.pasteTitle
            accent: setup.accent
            busy: setup.model.busy
            onPressed: setup.pages.paste()
        }
        PlainButton {
            objectName: "retryLink"
            visible: setup.pages.showsRetryLink
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Повторить"
            colour: setup.accent
            onClicked: setup.pages.retry()
        }
    }

    // Servers, but none chosen.
    Column {
        objectName: "chooseServer"
        visible: setup.model.hasServers
        width: parent.width
        spacing: 16
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Выберите сервер"
            textFormat: Text.PlainText
            color: Look.primary(setup.dark)
            font.pixelSize: 22
            font.bold: true
        }
        ServerList {
            model: setup.model
            pages: setup.pages
            accent: setup.accent
            dark: setup.dark
            reducedMotion: setup.reducedMotion
        }
        Text {
            objectName: "setupProblem"
            visible: setup.model.problem !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: setup.model.problem
            textFormat: Text.PlainText
            color: Look.secondary(setup.dark)
            font.pixelSize: 12
        }
    }

    PlainButton {
        objectName: "setupQuit"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Завершить Velmor"
        colour: Look.secondary(setup.dark)
        pixelSize: 12
        onClicked: setup.quitRequested()
    }
}
