import QtQuick
import QtTest
import ".."
import "../tests"

// Each page of the panel in a light and a dark scheme, saved as a picture for a person to look at.
Item {
    id: root
    width: 366 * 2 + 10
    height: 500

    Component { id: panelComponent; Panel { model: FakeModel {} pages: FakePages {} } }

    TestCase {
        name: "Screenshots"
        when: windowShown

        function shoot(tag, setUp) {
            for (const dark of [false, true]) {
                const panel = createTemporaryObject(panelComponent, root, { x: dark ? 376 : 0, dark: dark, reducedMotion: true })
                setUp(panel.model, panel.pages)
                waitForRendering(panel)
                wait(50)
                if (screenshotFolder !== "")
                    grabImage(panel).save(screenshotFolder + "/" + tag + (dark ? "-dark" : "-light") + ".png")
            }
        }

        function servers(pages) {
            pages.setServerRows([
                { serverId: "1", name: "🇩🇪 Frankfurt", symbol: false, chosen: true, latency: "42 мс" },
                { serverId: "2", name: "🇳🇱 Amsterdam · очень длинное название сервера, которое обрежется посередине", symbol: false, chosen: false, latency: "" },
                { serverId: "3", name: "Helsinki", symbol: true, chosen: false, latency: "" },
                { serverId: "4", name: "Riga", symbol: true, chosen: false, latency: "" }
            ])
        }

        function test_home() {
            shoot("home", function(model, pages) {
                model.mode = "vpn"; model.protection = "smart"; model.subscriptionHost = "sub.example.net"
                pages.statusArea = "elapsed"; pages.powerLit = true; pages.powerLabel = "Отключить Velmor"
                pages.killSwitchRowSymbol = "checkmark.shield"; pages.killSwitchRowTone = "accent"
                pages.protectionTitle = "Kill Switch · Умный"; pages.personal = "Через VPN"; pages.work = "Нет"
                servers(pages)
            })
        }
        function test_homeProxy() {
            shoot("home-proxy", function(model, pages) {
                model.mode = "proxy"; model.proxy = true
                pages.statusArea = "proxyControls"; pages.powerLit = true; pages.copied = "HTTP"
                pages.showsKillSwitchRow = false
                servers(pages)
            })
        }
        function test_homePaused() {
            shoot("home-unavailable", function(model, pages) {
                model.mode = "unavailable"; pages.powerEnabled = false; pages.showsServiceStatus = true
                pages.serviceStatusSymbol = "network.slash"; pages.lastCheck = "Последняя проверка в 12:30"
                pages.serviceStatusText = "Для подключения установите службу из комплекта Velmor."
            })
        }
        function test_setup() {
            shoot("setup", function(model, pages) { model.hasServers = false; model.hasSelected = false; pages.showsRetryLink = true })
        }
        function test_setupChoose() {
            shoot("setup-choose", function(model, pages) {
                model.hasSelected = false; model.protection = "strict"; pages.setupShortcut = "Kill Switch · Строгий"
                servers(pages)
            })
        }
        function test_routes() {
            shoot("routes", function(model, pages) {
                model.page = "routes"; pages.uplinkLine = "eth0 → 192.168.1.1"
                pages.routesProblem = "Нет подходящего сетевого подключения. Проверьте раздел «Маршруты»."
            })
        }
        function test_settings() {
            shoot("settings", function(model, pages) {
                model.page = "settings"; model.subscriptionHost = "sub.example.net"; pages.ruleCount = 4; pages.networkCount = 1
            })
        }
        function test_protection() {
            shoot("protection", function(model, pages) { model.page = "protection" })
        }
        function test_protectionConfirm() {
            shoot("protection-off-question", function(model, pages) {
                model.page = "protection"; model.protection = "smart"; pages.warning = false
                pages.protectionStatus = "Защита включена"; pages.protectionDetail = "Защита останется после отключения VPN."
                pages.block = "offConfirmation"
            })
        }
        function test_disconnectChoice() {
            shoot("disconnect-choice", function(model, pages) { model.protection = "smart"; model.mode = "vpn"; model.confirming = true })
        }
    }
}
