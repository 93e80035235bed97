import QtQuick
import QtTest
import ".."

// The routes and settings pages against fake values.
Item {
    id: root
    width: 326
    height: 420

    Component { id: routesComponent; RoutesPage { model: FakeModel {} pages: FakePages {} accent: "teal" } }
    Component { id: settingsComponent; SettingsPage { model: FakeModel {} pages: FakePages {} accent: "teal" } }

    TestCase {
        name: "Routes"
        when: windowShown
        property var routes

        function init() { routes = createTemporaryObject(routesComponent, root); waitForRendering(routes) }
        function find(name) { return findChild(routes, name) }

        function test_sectionsInOrderWithTheirNotes() {
            const sections = ["section_internet", "section_work", "section_dns"]
            const notes = ["Маршрутом управляет система.", "Рабочие маршруты и настройки компании остаются под управлением системы.",
                           "Velmor сохраняет приоритет рабочих серверов DNS."]
            for (let i = 0; i < 3; ++i) {
                compare(findChild(find(sections[i]), "note").text, notes[i])
                if (i > 0) verify(find(sections[i - 1]).y < find(sections[i]).y)
            }
        }

        function test_uplinkAndProblemOnlyWhenPresent() {
            compare(find("uplink").visible, false)
            compare(find("routesProblem").visible, false)
            routes.pages.uplinkLine = "en0 → 192.168.1.1"
            routes.pages.routesProblem = "Нет сети"
            compare(find("uplink").visible, true)
            compare(find("uplink").text, "en0 → 192.168.1.1")
            compare(find("routesProblem").visible, true)
        }

        function test_checkButtonRetriesUnlessBusy() {
            mouseClick(find("routesCheck"))
            compare(routes.pages.calls, ["retry"])
            routes.model.busy = true
            routes.pages.checkTitle = "Проверяем сеть…"
            compare(find("routesCheck").title, "Проверяем сеть…")
            mouseClick(find("routesCheck"))
            compare(routes.pages.calls, ["retry"])
        }
    }

    TestCase {
        name: "Settings"
        when: windowShown
        property var settings

        function init() { settings = createTemporaryObject(settingsComponent, root); waitForRendering(settings) }
        function find(name) { return findChild(settings, name) }

        function test_rowsNavigate() {
            mouseClick(find("settingsKillSwitch"))
            compare(settings.model.page, "protection")
            mouseClick(find("rulesRow"))
            compare(settings.pages.calls, ["openRules:settings"])
            settings.model.rulesParent = "protection"
            mouseClick(find("networksRow"))
            compare(settings.model.page, "networks")
            compare(settings.model.rulesParent, "protection")
        }

        function test_busyDisablesAllButTheKillSwitchRowAndQuit() {
            settings.model.busy = true
            waitForRendering(settings)
            mouseClick(find("rulesRow"))
            mouseClick(find("networksRow"))
            mouseClick(find("gatewaySwitch"))
            compare(settings.pages.calls, [])
            compare(find("settingsKillSwitch").enabled, true)
            compare(find("settingsQuit").enabled, true)
        }

        function test_gatewaySwitchAsksForTheOtherValue() {
            compare(find("gatewaySwitch").on, true)
            mouseClick(find("gatewaySwitch"))
            settings.model.autoGateway = false
            mouseClick(find("gatewaySwitch"))
            compare(settings.pages.calls, ["setAutoGateway:false", "setAutoGateway:true"])
        }

        function test_killSwitchStateAndCounts() {
            settings.pages.killSwitchState = "Ошибка"
            settings.pages.killSwitchStateTone = "orange"
            compare(find("killSwitchState").text, "Ошибка")
            verify(find("killSwitchState").color !== settings.accent)
            settings.pages.ruleCount = 3
            compare(findChild(find("rulesRow"), "count").text, "3")
            compare(findChild(find("networksRow"), "count").text, "0")
        }

        function test_subscriptionButtons() {
            mouseClick(find("refreshSubscription"))
            mouseClick(find("replaceSubscription"))
            compare(settings.pages.calls, ["retrySubscription", "paste"])
            settings.pages.subscriptionButtonsEnabled = false
            mouseClick(find("refreshSubscription"))
            compare(settings.pages.calls, ["retrySubscription", "paste"])
        }

        function test_problemAndQuitWithCtrlQ() {
            compare(find("settingsProblem").visible, false)
            settings.model.problem = "Ошибка связки ключей"
            compare(find("settingsProblem").visible, true)
            var quits = 0
            settings.quitRequested.connect(function() { quits += 1 })
            mouseClick(find("settingsQuit"))
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quits, 2)
            settings.visible = false
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quits, 2)
        }

        function test_focusComesBackToTheKillSwitchRow() {
            settings.restoreFocus("protection")
            verify(find("settingsKillSwitch").activeFocus)
        }

        // Too little height: the items scroll, and the indicator keeps beside their right edge.
        function test_scrollIndicatorLiesBesideTheItems() {
            settings.height = 200
            waitForRendering(settings)
            const indicator = find("scrollIndicator")
            verify(indicator.visible)
            for (const name of ["settingsKillSwitch", "rulesRow", "subscriptionButtons"]) {
                const item = find(name)
                const right = item.mapToItem(settings, item.width, 0).x
                verify(right <= indicator.mapToItem(settings, 0, 0).x - 2, name + " ends at " + right)
            }
            settings.height = 420
            waitForRendering(settings)
            compare(indicator.visible, false)
            compare(find("rulesRow").mapToItem(settings, find("rulesRow").width, 0).x, settings.width - 4)
        }
    }
}
