import QtQuick
import QtTest
import ".."

// The home and setup pages against fake values: what shows in each state, the commands a press
// calls, and where the navigation controls lead.
Item {
    id: root
    width: 326
    height: 400

    Component { id: homeComponent; HomePage { model: FakeModel {} pages: FakePages {} accent: "teal"; hint: "Нажмите, чтобы включить" } }
    Component { id: setupComponent; SetupPage { model: FakeModel {} pages: FakePages {} accent: "teal" } }

    TestCase {
        name: "Home"
        when: windowShown
        property var home

        function init() { home = createTemporaryObject(homeComponent, root) }
        function find(name) { return findChild(home, name) }

        function test_statusArea_data() {
            return [
                { tag: "hint", area: "hint", shown: "hint" },
                { tag: "elapsed time", area: "elapsed", shown: "elapsed" },
                { tag: "proxy addresses", area: "proxyControls", shown: "proxyControls" },
                { tag: "nothing", area: "nothing", shown: "" },
            ]
        }
        function test_statusArea(data) {
            home.pages.statusArea = data.area
            for (const name of ["hint", "elapsed", "proxyControls"])
                compare(find(name).visible, name === data.shown, name)
            compare(find("statusArea").height, 40)
        }

        function test_elapsedTimeTogglesItsFormat() {
            home.pages.statusArea = "elapsed"
            waitForRendering(home)
            compare(findChild(find("elapsed"), "label").text, "01:02:05")
            mouseClick(find("elapsed"))
            compare(home.pages.calls, ["toggleTime"])
        }

        // A new format or start shows at once, not at the next tick of the timer.
        function test_elapsedTimeFollowsItsFormatAndStartAtOnce() {
            home.pages.statusArea = "elapsed"
            waitForRendering(home)
            const label = findChild(find("elapsed"), "label")
            home.pages.words = true
            compare(label.text, "1 ч 2 мин 5 с")
            home.pages.since = 3600
            compare(label.text, "0 ч 2 мин 5 с")
            home.pages.words = false
            compare(label.text, "00:02:05")
        }

        function test_copyButtonsCopyTheirSchemeAndShowDone() {
            home.pages.statusArea = "proxyControls"
            waitForRendering(home)
            mouseClick(find("copyHTTP"))
            compare(home.pages.calls, ["copyAddress:HTTP"])
            home.pages.copied = "HTTP"
            compare(findChild(find("copyHTTP"), "label").text, "Готово")
            compare(findChild(find("copySOCKS5"), "label").text, "SOCKS5")
        }

        function test_powerPressesOnlyWhileEnabled() {
            mouseClick(find("powerButton"))
            compare(home.pages.calls, ["power"])
            home.pages.powerEnabled = false
            mouseClick(find("powerButton"))
            compare(home.pages.calls, ["power"])
        }

        function test_powerGlyphTakesTheAccentWhenLit() {
            home.reducedMotion = true
            home.pages.powerLit = true
            compare(find("powerGlyph").colour, home.accent)
            compare(find("powerButton").Accessible.name, "Включить Velmor")
            home.pages.powerLabel = "Управляет Gateway"
            compare(find("powerButton").Accessible.name, "Управляет Gateway")
        }

        function test_killSwitchRowOpensTheProtectionPage() {
            compare(find("killSwitchRow").visible, true)
            mouseClick(find("killSwitchRow"))
            compare(home.model.page, "protection")
            home.pages.showsKillSwitchRow = false
            compare(find("killSwitchRow").visible, false)
        }

        function test_routesCardOpensRoutesAndTakesTheFocusBack() {
            mouseClick(find("routesCard"))
            compare(home.model.page, "routes")
            home.restoreFocus("routes")
            verify(find("routesCard").activeFocus)
            compare(findChild(find("personalRoute"), "routeValue").text, "Через обычную сеть")
        }

        function test_middleSection_data() {
            return [
                { tag: "servers", status: false, symbol: "pause.circle", lastCheck: "" },
                { tag: "paused", status: true, symbol: "pause.circle", lastCheck: "" },
                { tag: "unavailable", status: true, symbol: "network.slash", lastCheck: "Последняя проверка в 12:30" },
            ]
        }
        function test_middleSection(data) {
            home.pages.showsServiceStatus = data.status
            home.pages.serviceStatusSymbol = data.symbol
            home.pages.lastCheck = data.lastCheck
            compare(find("serverList").visible, !data.status)
            compare(find("serviceStatus").visible, data.status)
            compare(find("lastCheck").visible, data.lastCheck !== "")
            if (data.status) {
                mouseClick(find("checkAgain"))
                compare(home.pages.calls, ["retry"])
            }
        }
    }

    TestCase {
        name: "Setup"
        when: windowShown
        property var setup

        function init() { setup = createTemporaryObject(setupComponent, root) }
        function find(name) { return findChild(setup, name) }

        function test_withoutServersThePasteBlock() {
            setup.model.hasServers = false
            compare(find("addSubscription").visible, true)
            compare(find("chooseServer").visible, false)
            compare(find("retryLink").visible, false)
            compare(find("setupKillSwitch").visible, false)
            compare(find("setupExplanation").text, "Скопируйте ссылку от VPN-провайдера. Она сохранится в хранилище паролей.")
            mouseClick(find("pasteButton"))
            compare(setup.pages.calls, ["paste"])
        }

        function test_loadingDisablesPasteAndShowsItsTitle() {
            setup.model.hasServers = false
            setup.model.busy = true
            setup.pages.pasteTitle = "Загружаем подписку…"
            compare(find("pasteButton").enabled, false)
            compare(find("pasteButton").title, "Загружаем подписку…")
            mouseClick(find("pasteButton"))
            compare(setup.pages.calls, [])
        }

        function test_retryLinkReloads() {
            setup.model.hasServers = false
            setup.pages.showsRetryLink = true
            mouseClick(find("retryLink"))
            compare(setup.pages.calls, ["retry"])
        }

        function test_killSwitchShortcutAboveTheServerChoice() {
            setup.pages.setupShortcut = "Kill Switch · Строгий"
            compare(find("chooseServer").visible, true)
            compare(findChild(find("setupKillSwitch"), "label").text, "Kill Switch · Строгий")
            waitForRendering(setup)
            verify(find("setupKillSwitch").y < find("chooseServer").y)
            mouseClick(find("setupKillSwitch"))
            compare(setup.model.page, "protection")
        }

        function test_problemUnderTheListAndQuit() {
            compare(find("setupProblem").visible, false)
            setup.model.problem = "Сервер не ответил"
            compare(find("setupProblem").visible, true)
            var quits = 0
            setup.quitRequested.connect(function() { quits += 1 })
            mouseClick(find("setupQuit"))
            compare(quits, 1)
        }
    }
}
