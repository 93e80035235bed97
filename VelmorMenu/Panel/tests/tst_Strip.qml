import QtQuick
import QtTest
import ".."
import "../Look.js" as Look

// The status strip's colour and glyph rule and texts, the mode picker and the selection mark.
Item {
    id: root
    width: 326
    height: 200

    // The fake model lives and dies with the view.
    Component { id: stripComponent; ConnectionStrip { width: 326; model: FakeModel {} } }
    Component { id: pickerComponent; ConnectionModes { width: 326; model: FakeModel {} } }
    Component { id: markComponent; SelectionMark {} }

    TestCase {
        name: "Strip"
        when: windowShown
        readonly property color accent: Look.accent(false, false)

        function make(component, properties) {
            const view = createTemporaryObject(component, root, { accent: accent })
            for (const key in properties) view.model[key] = properties[key]
            return { model: view.model, view: view }
        }

        function test_statusRule_data() {
            const orange = Look.orange(false), secondary = Look.secondary(false)
            return [
                { tag: "unavailable", props: { mode: "unavailable" }, colour: orange, glyph: "ring" },
                { tag: "paused", props: { mode: "paused" }, colour: orange, glyph: "ring" },
                { tag: "stopped", props: { mode: "stopped" }, colour: secondary, glyph: "ring" },
                { tag: "vpn", props: { mode: "vpn" }, colour: accent, glyph: "dot" },
                { tag: "proxy", props: { mode: "proxy" }, colour: accent, glyph: "dot" },
                { tag: "gateway though not active", props: { mode: "gateway" }, colour: accent, glyph: "dot" },
                { tag: "busy whatever the mode", props: { mode: "unavailable", busy: true }, colour: accent, glyph: "spinner" },
                { tag: "checking", props: { mode: "stopped", checkingConnection: true }, colour: accent, glyph: "spinner" },
            ]
        }
        function test_statusRule(data) {
            const made = make(stripComponent, data.props)
            compare(made.view.indicator, data.glyph)
            // Compared as #rrggbb: the texts keep 8 bits a channel.
            compare(String(made.view.statusColour), String(data.colour))
            compare(String(findChild(made.view, "title").color), String(data.colour))
        }

        function test_textsArePlainAndTheDetailIsCutAtItsEnd() {
            const longDetail = "<b>Очень</b> длинное имя сервера · которое не помещается в строку целиком и потому обрезается"
            const made = make(stripComponent, { connectionTitle: "Подключено", connectionDetail: longDetail })
            const title = findChild(made.view, "title"), detail = findChild(made.view, "detail")
            tryCompare(title, "text", "Подключено")  // after its cross-fade
            compare(detail.text, longDetail)
            compare(detail.textFormat, Text.PlainText)
            compare(title.textFormat, Text.PlainText)
            verify(detail.truncated)
            verify(!title.truncated)
        }

        function test_pickerEnabled_data() {
            return [
                { tag: "stopped", props: { mode: "stopped" }, enabled: true },
                { tag: "vpn", props: { mode: "vpn" }, enabled: true },
                { tag: "busy", props: { mode: "vpn", busy: true }, enabled: false },
                { tag: "gateway", props: { mode: "gateway" }, enabled: false },
                { tag: "paused", props: { mode: "paused" }, enabled: false },
                { tag: "unavailable", props: { mode: "unavailable" }, enabled: false },
                { tag: "checking", props: { checkingConnection: true }, enabled: false },
            ]
        }
        function test_optionsSitSideBySide() {
            const made = make(pickerComponent, {})
            const machine = findChild(made.view, "machineOption"), proxyOption = findChild(made.view, "proxyOption")
            compare(machine.x, 0)
            compare(proxyOption.x, machine.width)
            compare(machine.width, (made.view.width - 6) / 2)
        }
        function test_pickerEnabled(data) {
            const made = make(pickerComponent, data.props)
            compare(made.view.enabled, data.enabled)
            mouseClick(findChild(made.view, "proxyOption"))
            compare(made.model.calls, data.enabled ? ["chooseProxy:true"] : [])
        }

        function test_proxyOptionLockedWhileTheKillSwitchIsOn_data() {
            return [
                { tag: "smart", protection: "smart", locked: true },
                { tag: "strict", protection: "strict", locked: true },
                { tag: "off", protection: "off", locked: false },
            ]
        }
        function test_proxyOptionLockedWhileTheKillSwitchIsOn(data) {
            const made = make(pickerComponent, { protection: data.protection })
            const proxyOption = findChild(made.view, "proxyOption"), machine = findChild(made.view, "machineOption")
            compare(proxyOption.locked, data.locked)
            compare(proxyOption.enabled, !data.locked)
            compare(findChild(proxyOption, "symbol").name, data.locked ? "lock" : "macwindow")
            verify(machine.enabled)
            mouseClick(proxyOption)
            mouseClick(machine)  // already chosen: the model's update sends nothing for it
            compare(made.model.calls, data.locked ? ["chooseProxy:false"] : ["chooseProxy:true", "chooseProxy:false"])
        }

        function test_storedProxyStaysChosenWhileLocked() {
            const made = make(pickerComponent, { proxy: true, protection: "smart" })
            const proxyOption = findChild(made.view, "proxyOption")
            verify(proxyOption.chosen)
            verify(!proxyOption.enabled)
            tryCompare(findChild(made.view, "highlight"), "x", (made.view.width - 6) / 2)
        }

        function test_highlightSlidesUnlessMotionIsReduced_data() {
            return [{ tag: "animated", reduced: false }, { tag: "reduced motion", reduced: true }]
        }
        function test_highlightSlidesUnlessMotionIsReduced(data) {
            const made = make(pickerComponent, {})
            made.view.reducedMotion = data.reduced
            const highlight = findChild(made.view, "highlight")
            compare(highlight.x, 0)
            made.model.proxy = true
            const end = (made.view.width - 6) / 2
            if (data.reduced) compare(highlight.x, end)
            else {
                verify(highlight.x < end)
                tryCompare(highlight, "x", end)
            }
        }

        function test_selectionMarkKeepsItsPlace_data() {
            return [{ tag: "chosen", chosen: true, opacity: 1 }, { tag: "other", chosen: false, opacity: 0 }]
        }
        function test_selectionMarkKeepsItsPlace(data) {
            const mark = createTemporaryObject(markComponent, root, { chosen: data.chosen, accent: accent })
            compare(mark.width, 20)
            compare(mark.height, 20)
            compare(findChild(mark, "mark").opacity, data.opacity)
        }
    }
}
