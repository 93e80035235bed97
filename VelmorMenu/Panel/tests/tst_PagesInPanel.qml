import QtQuick
import QtTest
import ".."

// The pages as the panel places them: which one shows, quitting, and the focus that back() hands
// to the control that opened the page.
Item {
    id: root
    width: 366
    height: 500

    Component { id: panelComponent; Panel { model: FakeModel {} pages: FakePages {} } }

    TestCase {
        name: "PagesInPanel"
        when: windowShown
        property var panel

        function init() { panel = createTemporaryObject(panelComponent, root); panel.forceActiveFocus(); waitForRendering(panel) }
        function find(name) { return findChild(panel, name) }

        function test_eachPageShowsItsContent_data() {
            return [
                { tag: "home", page: "main", selected: true, content: "homeContent" },
                { tag: "setup", page: "main", selected: false, content: "setupContent" },
                { tag: "routes", page: "routes", selected: true, content: "routesContent" },
                { tag: "settings", page: "settings", selected: true, content: "settingsContent" },
                { tag: "protection", page: "protection", selected: true, content: "protectionPanel" },
            ]
        }
        function test_eachPageShowsItsContent(data) {
            panel.model.page = data.page
            panel.model.hasSelected = data.selected
            const all = ["homeContent", "setupContent", "routesContent", "settingsContent", "protectionPanel"]
            for (const name of all) {
                const item = find(name)
                let shown = item.visible
                for (let p = item.parent; p && shown; p = p.parent) shown = p.visible
                compare(shown, name === data.content, name)
            }
        }

        function test_disconnectChoiceWhileArmed() {
            panel.model.confirming = true
            panel.model.protection = "strict"
            waitForRendering(panel)
            verify(find("disconnectChoice") !== null)
            mouseClick(find("keepChoice"))
            compare(panel.pages.calls, ["stop:false"])
        }

        function test_ctrlQQuitsOnlyFromSettings() {
            var quits = 0
            panel.quitRequested.connect(function() { quits += 1 })
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quits, 0)
            panel.model.page = "settings"
            waitForRendering(panel)
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quits, 1)
        }

        function test_backFromRoutesFocusesTheRoutesCard() {
            panel.model.page = "routes"
            waitForRendering(panel)
            panel.back()
            tryVerify(function() { return find("routesCard").activeFocus })
        }

        function test_backFromProtectionFocusesTheSettingsKillSwitchRow() {
            panel.model.page = "settings"
            waitForRendering(panel)
            mouseClick(find("settingsKillSwitch"))
            compare(panel.model.page, "protection")
            panel.back()
            compare(panel.model.page, "settings")
            tryVerify(function() { return find("settingsKillSwitch").activeFocus })
        }
    }
}
