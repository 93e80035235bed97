import QtQuick
import QtTest
import "../../Panel/tests"

// The panel in an ordinary window (no tray on the desktop): the note on how to get one above the
// panel, which keeps its size, its look and its signals.
Item {
    id: root
    width: 366
    height: 720

    // They outlive every frame made of them.
    FakeModel { id: fakeModel }
    FakePages { id: fakePages }

    TestCase {
        name: "WindowFrame"
        when: windowShown

        property var frame

        function init() {
            const component = Qt.createComponent("qrc:/app/WindowFrame.qml")
            compare(component.status, Component.Ready, component.errorString())
            frame = createTemporaryObject(component, root,
                { model: fakeModel, pages: fakePages })
            verify(frame)
        }

        function test_the_note_says_how_to_get_a_tray() {
            compare(findChild(frame, "trayNoteTitle").text, "Значка Velmor Connect в панели нет")
            compare(findChild(frame, "trayNoteText").text,
                "Рабочий стол не показывает значки приложений, поэтому Velmor Connect открыт в обычном окне. "
                + "В GNOME установите пакет gnome-shell-extension-appindicator, войдите в систему заново, "
                + "включите расширение «AppIndicator and KStatusNotifierItem Support» в приложении «Расширения» "
                + "и снова запустите Velmor Connect.")
        }

        function test_the_panel_keeps_its_size_below_the_note() {
            const panel = findChild(frame, "panel")
            const note = findChild(frame, "trayNote")
            compare(panel.width, 366)
            compare(panel.height, 500)
            compare(panel.y, note.height)
            verify(note.height > 60, "the note is " + note.height + " high")
            compare(frame.width, 366)
            compare(frame.height, note.height + 500)
        }

        function test_look_and_signals_pass_through() {
            const panel = findChild(frame, "panel")
            frame.dark = true
            frame.reducedMotion = true
            verify(panel.dark)
            verify(panel.reducedMotion)
            let closes = 0
            let quits = 0
            frame.closeRequested.connect(function() { closes += 1 })
            frame.quitRequested.connect(function() { quits += 1 })
            panel.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(closes, 1)
            panel.quitRequested()
            compare(quits, 1)
        }
    }
}
