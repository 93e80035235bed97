import QtQuick
import QtTest
import ".."

// The server list against fake page values: order, the chosen row's mark, the flag rule, the
// latency, the long-name cut and the disabled forms.
Item {
    id: root
    width: 326
    height: 200

    Component { id: listComponent; ServerList { model: FakeModel {} pages: FakePages {} accent: "teal" } }

    TestCase {
        name: "ServerList"
        when: windowShown
        property var list

        function init() { list = createTemporaryObject(listComponent, root) }
        function row(i) { return findChild(list, "server" + i) }
        function part(i, name) { return findChild(row(i), name) }

        function test_rowsInListOrderWithTheirMarksAndSymbols() {
            list.pages.setServerRows([
                { serverId: "1", name: "Zürich", symbol: true, chosen: false, latency: "" },
                { serverId: "2", name: "🇳🇱 Amsterdam", symbol: false, chosen: true, latency: "" },
                { serverId: "3", name: "", symbol: true, chosen: false, latency: "0 мс" }
            ])
            waitForRendering(list)
            compare(part(0, "serverName").text, "Zürich")
            compare(part(1, "serverName").text, "🇳🇱 Amsterdam")
            compare(part(2, "serverName").text, "")
            compare(part(0, "serverSymbol").visible, true)
            compare(part(1, "serverSymbol").visible, false)
            compare(part(2, "serverSymbol").visible, true)
            compare(part(0, "selectionMark").chosen, false)
            compare(part(1, "selectionMark").chosen, true)
            compare(part(1, "serverName").font.weight, Font.DemiBold)
            compare(part(0, "serverName").font.weight, Font.Medium)
            compare(part(2, "latency").visible, true)
            compare(part(2, "latency").text, "0 мс")
            compare(part(0, "latency").visible, false)
            verify(row(1).color.a > 0)
            compare(row(0).color.a, 0)
        }

        function test_namesAfterAFlagAlignWithTheNamesBesideASymbol() {
            list.pages.setServerRows([
                { serverId: "1", name: "🇩🇪 Frankfurt", symbol: false, chosen: true, latency: "" },
                { serverId: "2", name: "Helsinki", symbol: true, chosen: false, latency: "" },
                { serverId: "3", name: "🇳🇱 Amsterdam", symbol: false, chosen: false, latency: "" }
            ])
            waitForRendering(list)
            const start = part(1, "serverName").nameStart
            compare(Math.round(part(0, "serverName").nameStart), Math.round(start))
            compare(Math.round(part(2, "serverName").nameStart), Math.round(start))
            // The flag itself stands where the symbol does.
            verify(part(0, "serverName").x >= 11)
            verify(part(0, "serverName").x < part(1, "serverName").x)
        }

        function test_pressChoosesTheRowsServer() {
            waitForRendering(list)
            mouseClick(row(1))
            compare(list.pages.calls, ["choose:b"])
        }

        function test_longNameIsCutInTheMiddleAndTheMarkKeepsItsPlace() {
            const longName = "Очень длинное название сервера, которое не помещается в строку целиком — конец"
            list.pages.setServerRows([{ serverId: "x", name: longName, symbol: true, chosen: true, latency: "42 мс" }])
            waitForRendering(list)
            const name = part(0, "serverName")
            compare(name.elide, Text.ElideMiddle)
            verify(name.truncated)
            const mark = part(0, "selectionMark")
            const markRight = mark.mapToItem(row(0), mark.width, 0).x
            compare(Math.round(row(0).width - markRight), 11)
            verify(name.mapToItem(row(0), name.width, 0).x <= part(0, "latency").mapToItem(row(0), 0, 0).x)
        }

        function test_gatewayDimsAndLocksBusyOnlyLocks() {
            list.pages.listEnabled = false
            list.pages.listOpacity = 0.46
            waitForRendering(list)
            compare(list.opacity, 0.46)
            mouseClick(row(1))
            compare(list.pages.calls, [])
            list.pages.listOpacity = 1
            compare(list.opacity, 1)
        }

        function test_manyRowsScrollFewDoNot() {
            waitForRendering(list)
            compare(findChild(list, "rows").interactive, false)
            var many = []
            for (var i = 0; i < 8; ++i) many.push({ serverId: "s" + i, name: "Сервер " + i, symbol: true, chosen: false, latency: "" })
            list.pages.setServerRows(many)
            waitForRendering(list)
            compare(findChild(list, "rows").interactive, true)
            compare(findChild(list, "scrollIndicator").visible, true)
        }

        function test_headerShowsTheSubscriptionHost() {
            compare(findChild(list, "subscription").text, "")
            list.model.subscriptionHost = "sub.example"
            compare(findChild(list, "subscription").text, "sub.example")
        }
    }
}
