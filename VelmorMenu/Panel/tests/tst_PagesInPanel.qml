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
            function shown(name) {
                const item = find(name)
                let shown = item.visible
                for (let p = item.parent; p && shown; p = p.parent) shown = p.visible
                return shown
            }
            // The page left fades out first.
            tryVerify(function() { return all.every(function(name) { return shown(name) === (name === data.content) }) })
            for (const name of all) compare(shown(name), name === data.content, name)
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

        function test_pageChangeFadesTheOldPageOutAndTheNewOneIn_data() {
            return [ { tag: "animated", reducedMotion: false }, { tag: "reduced motion", reducedMotion: true } ]
        }
        function test_pageChangeFadesTheOldPageOutAndTheNewOneIn(data) {
            panel.reducedMotion = data.reducedMotion
            const home = find("home"), routes = find("routes")
            panel.model.page = "routes"
            if (data.reducedMotion) {
                compare(home.visible, false)
                compare(routes.opacity, 1)
                return
            }
            wait(60)
            verify(home.visible, "the page left is still fading out")
            verify(home.opacity > 0 && home.opacity < 1, "home opacity " + home.opacity)
            verify(routes.opacity > 0 && routes.opacity < 1, "routes opacity " + routes.opacity)
            compare(home.enabled, false)
            tryCompare(home, "visible", false)
            compare(routes.opacity, 1)
        }

        // How far the middle of an item lies from the middle of the area it is shown in.
        function offCentre(item, area) {
            const top = item.mapToItem(area, 0, 0).y
            return Math.abs(top + item.height / 2 - area.height / 2)
        }

        function test_confirmationsAndRoutesAreCentredInTheirArea_data() {
            return [
                { tag: "disconnect choice", confirming: true, protection: "smart", page: "main", content: "disconnectChoice" },
                { tag: "own confirmation", confirming: true, protection: "off", page: "main", content: "confirmation" },
                { tag: "routes", confirming: false, protection: "off", page: "routes", content: "routesContent" },
            ]
        }
        function test_confirmationsAndRoutesAreCentredInTheirArea(data) {
            panel.reducedMotion = true
            panel.model.page = data.page
            panel.model.protection = data.protection
            panel.model.confirming = data.confirming
            waitForRendering(panel)
            const item = find(data.content)
            const area = data.confirming ? find("confirmationArea") : find("pageArea")
            verify(item.height > 100 && item.height < area.height - 40, "height " + item.height)
            verify(offCentre(item, area) <= 1, "off centre by " + offCentre(item, area))
        }

        // The settings page's last items stay above the fold, with the longest notes and a problem
        // of three lines.
        function test_settingsQuitAndProblemAreAboveTheFold_data() {
            return [
                { tag: "protection off", protection: "off", modeNote: "Рабочие маршруты и DNS сохраняются.",
                  gatewayNote: "Если трафик уже идёт через домашний Gateway, второй туннель не нужен." },
                { tag: "protection on", protection: "strict", modeNote: "Для прокси сначала выключите Kill Switch.",
                  gatewayNote: "При включённой защите Mac остаётся на личном подключении." },
            ]
        }
        function test_settingsQuitAndProblemAreAboveTheFold(data) {
            panel.reducedMotion = true
            panel.model.page = "settings"
            panel.model.protection = data.protection
            panel.pages.modeNote = data.modeNote
            panel.pages.gatewayNote = data.gatewayNote
            panel.model.problem = "Служба Velmor не отвечает. Проверьте, что она установлена и запущена, и повторите попытку через минуту."
            waitForRendering(panel)
            const page = find("settingsContent")
            const problem = find("settingsProblem")
            verify(problem.visible)
            compare(problem.lineCount, 3)
            for (const name of ["settingsProblem", "settingsQuit"]) {
                const item = find(name)
                const bottom = item.mapToItem(page, 0, item.height).y
                verify(bottom <= page.height, name + " ends at " + bottom + " of " + page.height)
            }
        }
    }
}
