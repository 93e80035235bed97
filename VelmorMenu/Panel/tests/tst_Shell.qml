import QtQuick
import QtTest
import ".."

// The panel shell against a fake model: routing, header, back with focus, Esc, confirmation.
Item {
    id: root
    width: 366
    height: 500

    // The fake model lives and dies with the panel.
    Component { id: panelComponent; Panel { model: FakeModel {} } }

    TestCase {
        name: "Shell"
        when: windowShown

        property var model
        property var panel
        property int closes

        function init() {
            panel = createTemporaryObject(panelComponent, root)
            model = panel.model
            closes = 0
            panel.closeRequested.connect(function() { closes += 1 })
            panel.forceActiveFocus()
        }
        function find(name) { return findChild(panel, name) }

        function test_routing_data() {
            return [
                { tag: "home", page: "main", servers: true, selected: true, confirming: false, protection: "off", shown: "home" },
                { tag: "setup without a chosen server", page: "main", servers: true, selected: false, confirming: false, protection: "off", shown: "setup" },
                { tag: "setup without servers", page: "main", servers: false, selected: false, confirming: false, protection: "off", shown: "setup" },
                { tag: "routes", page: "routes", servers: true, selected: true, confirming: false, protection: "off", shown: "routes" },
                { tag: "settings", page: "settings", servers: true, selected: true, confirming: false, protection: "off", shown: "settings" },
                { tag: "protection", page: "protection", servers: true, selected: true, confirming: false, protection: "smart", shown: "protection" },
                { tag: "rules editor", page: "rules", servers: true, selected: true, confirming: false, protection: "off", shown: "editor" },
                { tag: "editor stays while asking", page: "networks", servers: true, selected: true, confirming: true, protection: "off", shown: "editor" },
                { tag: "own confirmation", page: "main", servers: true, selected: true, confirming: true, protection: "off", shown: "confirmation" },
                { tag: "disconnect choice while armed", page: "main", servers: true, selected: true, confirming: true, protection: "strict", shown: "choice" },
            ]
        }
        function test_routing(data) {
            model.page = data.page
            model.hasServers = data.servers
            model.hasSelected = data.selected
            model.confirming = data.confirming
            model.protection = data.protection
            compare(panel.shown, data.shown)
            const header = find("header")
            const pageShown = ["home", "setup", "routes", "settings", "protection"].indexOf(data.shown) >= 0
            compare(header.visible, pageShown)
            if (pageShown) verify(find(data.shown).visible)
            else if (data.shown === "editor") verify(find("editor").visible)
            else verify(find(data.shown).visible)
        }

        function test_headerOnMain_data() {
            return [
                { tag: "chosen server", selected: true, gateway: false, mode: "stopped", settings: true, product: "Connect" },
                { tag: "no chosen server", selected: false, gateway: false, mode: "stopped", settings: false, product: "Connect" },
                { tag: "gateway mode", selected: true, gateway: true, mode: "gateway", settings: true, product: "Gateway" },
            ]
        }
        function test_headerOnMain(data) {
            model.hasSelected = data.selected
            model.hasGateway = data.gateway
            model.mode = data.mode
            compare(find("settingsButton").visible, data.settings)
            compare(find("product").text, data.product)
            compare(find("gatewayMark").visible, data.gateway)
            compare(find("backButton").visible, false)
            compare(find("settingsButton").Accessible.name, "Настройки")
        }

        function test_headerOnPages_data() {
            return [
                { tag: "settings", page: "settings", title: "Настройки", back: "Назад на главную" },
                { tag: "protection", page: "protection", title: "Kill Switch", back: "Назад к настройкам" },
                { tag: "routes", page: "routes", title: "Маршруты", back: "Назад на главную" },
            ]
        }
        function test_headerOnPages(data) {
            model.page = data.page
            compare(find("pageTitle").text, data.title)
            verify(find("backButton").visible)
            compare(find("backButton").Accessible.name, data.back)
            verify(!find("brand").visible)
            verify(!find("settingsButton").visible)
        }

        function test_settingsButtonOpensSettingsAndBackRestoresItsFocus() {
            mouseClick(find("settingsButton"))
            compare(model.page, "settings")
            mouseClick(find("backButton"))
            compare(model.page, "main")
            tryVerify(function() { return find("settingsButton").activeFocus })
        }

        function test_back_data() {
            return [
                { tag: "protection with a chosen server", page: "protection", selected: true, to: "settings", focus: "protection" },
                { tag: "protection opened from setup", page: "protection", selected: false, to: "main", focus: "protection" },
                { tag: "routes", page: "routes", selected: true, to: "main", focus: "routes" },
            ]
        }
        function test_back(data) {
            model.hasSelected = data.selected
            model.page = data.page
            model.confirmDisable = true
            let restored = []
            panel.focusRestored.connect(function(page) { restored.push(page) })
            panel.back()
            compare(model.page, data.to)
            compare(model.confirmDisable, false)
            tryVerify(function() { return restored.indexOf(data.focus) >= 0 })
            compare(panel.focusPage, data.focus)
        }

        function test_escape_data() {
            return [
                { tag: "confirming first", page: "main", confirming: true, confirmDisable: true, parent: "settings",
                  after: { page: "main", confirming: false, confirmDisable: true }, closes: 0 },
                { tag: "then the kill-switch question", page: "protection", confirming: false, confirmDisable: true, parent: "settings",
                  after: { page: "protection", confirming: false, confirmDisable: false }, closes: 0 },
                { tag: "rules back to its parent", page: "rules", confirming: false, confirmDisable: false, parent: "protection",
                  after: { page: "protection", confirming: false, confirmDisable: false }, closes: 0 },
                { tag: "networks back to settings", page: "networks", confirming: false, confirmDisable: false, parent: "protection",
                  after: { page: "settings", confirming: false, confirmDisable: false }, closes: 0 },
                { tag: "other pages go back", page: "routes", confirming: false, confirmDisable: false, parent: "settings",
                  after: { page: "main", confirming: false, confirmDisable: false }, closes: 0 },
                { tag: "main closes the panel", page: "main", confirming: false, confirmDisable: false, parent: "settings",
                  after: { page: "main", confirming: false, confirmDisable: false }, closes: 1 },
            ]
        }
        function test_escape(data) {
            model.page = data.page
            model.confirming = data.confirming
            model.confirmDisable = data.confirmDisable
            model.rulesParent = data.parent
            panel.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(model.page, data.after.page)
            compare(model.confirming, data.after.confirming)
            compare(model.confirmDisable, data.after.confirmDisable)
            compare(closes, data.closes)
        }

        function test_escapeWithBothQuestionsTakesTwoPresses() {
            model.confirming = true
            model.confirmDisable = true
            keyClick(Qt.Key_Escape)
            keyClick(Qt.Key_Escape)
            verify(!model.confirming && !model.confirmDisable)
            compare(closes, 0)
            keyClick(Qt.Key_Escape)
            compare(closes, 1)
        }

        function test_confirmationTitle_data() {
            return [
                { tag: "vpn", proxy: false, title: "Отключить VPN?" },
                { tag: "proxy", proxy: true, title: "Отключить прокси?" },
            ]
        }
        function test_confirmationTitle(data) {
            model.proxy = data.proxy
            model.mode = "vpn"  // the saved preference decides, not the mode
            model.confirming = true
            compare(find("confirmationTitle").text, data.title)
        }

        function test_confirmationButtons() {
            model.confirming = true
            mouseClick(find("disconnectButton"))
            compare(model.calls, ["stop:false"])
            mouseClick(find("keepButton"))
            compare(model.confirming, false)
        }

        function test_keepButtonWaitsWhileBusy() {
            model.confirming = true
            model.busy = true
            mouseClick(find("keepButton"))
            compare(model.confirming, true)
        }

        function test_brandButtonFlipsTheGatewayTakeOverOnlyWhenPresentAndIdle_data() {
            return [
                { tag: "gateway present", gateway: true, busy: false, calls: ["flipAuto"] },
                { tag: "no gateway: not a button", gateway: false, busy: false, calls: [] },
                { tag: "command in flight", gateway: true, busy: true, calls: [] },
            ]
        }
        function test_brandButtonFlipsTheGatewayTakeOverOnlyWhenPresentAndIdle(data) {
            model.hasGateway = data.gateway
            model.busy = data.busy
            mouseClick(find("brand"))
            compare(model.calls, data.calls)
        }

        function test_accent_data() {
            return [
                { tag: "light", dark: false, mode: "vpn", rgb: [0.02, 0.45, 0.40] },
                { tag: "light gateway", dark: false, mode: "gateway", rgb: [0.62, 0.34, 0.08] },
                { tag: "dark", dark: true, mode: "stopped", rgb: [0.39, 0.82, 0.76] },
                { tag: "dark gateway", dark: true, mode: "gateway", rgb: [1.00, 0.72, 0.34] },
            ]
        }
        function test_accent(data) {
            panel.dark = data.dark
            model.mode = data.mode
            fuzzyCompare(panel.accent.r, data.rgb[0], 0.005)
            fuzzyCompare(panel.accent.g, data.rgb[1], 0.005)
            fuzzyCompare(panel.accent.b, data.rgb[2], 0.005)
        }

        function test_hint_data() {
            return [
                { tag: "busy wins over a problem", busy: true, problem: "Сбой", reason: "", mode: "stopped", protection: "off", hint: "Проверяем маршруты и DNS" },
                { tag: "problem", busy: false, problem: "Сбой <b>", reason: "Причина", mode: "stopped", protection: "off", hint: "Сбой <b>" },
                { tag: "reason", busy: false, problem: "", reason: "Причина", mode: "paused", protection: "off", hint: "Причина" },
                { tag: "gateway", busy: false, problem: "", reason: "", mode: "gateway", protection: "smart", hint: "Управляется Velmor Gateway" },
                { tag: "protection off", busy: false, problem: "", reason: "", mode: "stopped", protection: "off", hint: "Нажмите, чтобы включить" },
                { tag: "otherwise", busy: false, problem: "", reason: "", mode: "stopped", protection: "strict", hint: "Нажмите, чтобы подключиться снова" },
            ]
        }
        function test_hint(data) {
            model.busy = data.busy
            model.problem = data.problem
            model.reason = data.reason
            model.mode = data.mode
            model.protection = data.protection
            compare(panel.hint, data.hint)
        }
    }
}
