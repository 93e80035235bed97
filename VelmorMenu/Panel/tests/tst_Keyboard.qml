import QtQuick
import QtTest
import ".."

// The panel from the keyboard: a focused control draws its ring, and Return and Enter do what
// Space does.
Item {
    id: root
    width: 366
    height: 500

    Component { id: panelComponent; Panel { model: FakeModel {} pages: FakePages {} } }

    TestCase {
        name: "Keyboard"
        when: windowShown
        property var panel

        function init() { panel = createTemporaryObject(panelComponent, root); panel.forceActiveFocus(); waitForRendering(panel) }
        function find(name) { return findChild(panel, name) }
        function calls() { return panel.pages.calls.concat(panel.model.calls) }

        function test_controlsActivateFromTheKeyboard_data() {
            let rows = []
            for (const key of [{ name: "space", key: Qt.Key_Space }, { name: "return", key: Qt.Key_Return }, { name: "enter", key: Qt.Key_Enter }]) {
                rows.push({ tag: "power " + key.name, page: "main", control: "powerButton", key: key.key, call: "power" })
                rows.push({ tag: "server row " + key.name, page: "main", control: "server1", key: key.key, call: "choose:b" })
                rows.push({ tag: "routes card " + key.name, page: "main", control: "routesCard", key: key.key, page_after: "routes" })
                rows.push({ tag: "kill-switch mode " + key.name, page: "protection", control: "mode_strict", key: key.key, call: "tapMode:strict:false" })
                rows.push({ tag: "settings kill switch " + key.name, page: "settings", control: "settingsKillSwitch", key: key.key, page_after: "protection" })
            }
            return rows
        }
        function test_controlsActivateFromTheKeyboard(data) {
            panel.model.page = data.page
            tryVerify(function() { return find(data.control) !== null && find(data.control).visible })
            const control = find(data.control)
            control.forceActiveFocus()
            verify(control.activeFocus)
            keyClick(data.key)
            if (data.call) compare(calls(), [data.call])
            if (data.page_after) {
                compare(panel.model.page, data.page_after)
                // The control that had the focus is gone with its page; Esc still leads back.
                wait(50)
                keyClick(Qt.Key_Escape)
                compare(panel.model.page, data.page)
            }
        }

        function test_focusedControlsDrawTheirRing_data() {
            return [
                { tag: "power button", control: "powerButton" },
                { tag: "server row", control: "server0" },
            ]
        }
        function test_focusedControlsDrawTheirRing(data) {
            const control = find(data.control)
            const ring = findChild(control, "focusRing")
            verify(ring !== null)
            compare(ring.visible, false)
            control.forceActiveFocus()
            compare(ring.visible, true)
            verify(ring.border.width > 0)
            compare(ring.width, control.width)
            find("routesCard").forceActiveFocus()
            compare(ring.visible, false)
        }
    }
}
