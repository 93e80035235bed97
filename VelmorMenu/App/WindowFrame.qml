import QtQuick
import "qrc:/panel"
import "qrc:/panel/Look.js" as Look

// The panel in an ordinary window, for a desktop whose bar shows no application icons: a note on
// how to get the icon above the panel itself, which takes every property and signal through.
Rectangle {
    id: frame
    property var model
    property var pages
    property bool dark: false
    property bool reducedMotion: false
    signal closeRequested
    signal quitRequested

    width: panel.width
    height: note.height + panel.height
    color: Look.background(dark)

    Column {
        id: note
        objectName: "trayNote"
        width: frame.width
        topPadding: 14
        bottomPadding: 4
        leftPadding: 20
        rightPadding: 20
        spacing: 4

        Text {
            objectName: "trayNoteTitle"
            width: note.width - note.leftPadding - note.rightPadding
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Look.primary(frame.dark)
            text: "Значка Velmor Connect в панели нет"
        }
        Text {
            objectName: "trayNoteText"
            width: note.width - note.leftPadding - note.rightPadding
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: Look.secondary(frame.dark)
            text: "Рабочий стол не показывает значки приложений, поэтому Velmor Connect открыт в обычном окне. "
                + "В GNOME установите пакет gnome-shell-extension-appindicator, войдите в систему заново, "
                + "включите расширение «AppIndicator and KStatusNotifierItem Support» в приложении «Расширения» "
                + "и снова запустите Velmor Connect."
        }
    }

    Panel {
        id: panel
        objectName: "panel"
        y: note.height
        focus: true
        model: frame.model
        pages: frame.pages
        dark: frame.dark
        reducedMotion: frame.reducedMotion
        onCloseRequested: frame.closeRequested()
        onQuitRequested: frame.quitRequested()
    }
}
