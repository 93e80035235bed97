import QtQuick
import QtTest
import ".."

// The kill-switch page and the disconnect choice against fake values.
Item {
    id: root
    width: 326
    height: 420

    Component { id: pageComponent; ProtectionPanel { model: FakeModel {} pages: FakePages {} accent: "teal" } }
    Component { id: choiceComponent; DisconnectChoice { model: FakeModel {} pages: FakePages {} accent: "teal" } }

    TestCase {
        name: "ProtectionPanel"
        when: windowShown
        property var page

        function init() { page = createTemporaryObject(pageComponent, root); waitForRendering(page) }
        function find(name) { return findChild(page, name) }

        function test_headerWarningAndTexts() {
            compare(find("protectionStatus").text, "Защита выключена")
            compare(find("protectionDetail").text, "Прямой выход без VPN разрешён.")
            compare(find("headerIcon").warning, true)
            compare(findChild(find("headerIcon"), "minus").visible, true)
            page.pages.warning = false
            compare(find("headerIcon").warning, false)
            compare(find("protectionStatus").color, page.accent)
        }

        function test_rowsInOrderWithTheCurrentMarked() {
            const names = ["mode_smart", "mode_strict", "mode_off"]
            for (let i = 0; i < 3; ++i) verify(find(names[i]) !== null, names[i])
            verify(find("mode_smart").y < find("mode_strict").y && find("mode_strict").y < find("mode_off").y)
            compare(find("mode_off").current, true)
            compare(find("mode_off").Accessible.selected, true)
            verify(find("mode_off").color.a > 0)
            compare(find("mode_smart").color.a, 0)
        }

        function test_pressRunsTheTapRuleWithTheDrawnCurrent() {
            mouseClick(find("mode_strict"))
            mouseClick(find("mode_off"))
            compare(page.pages.calls, ["tapMode:strict:false", "tapMode:off:true"])
        }

        // Every row holds its title and description with room around them, in the page's width.
        function test_rowTextsStayInsideTheirRows() {
            for (const mode of ["smart", "strict", "off"]) {
                const row = find("mode_" + mode)
                const texts = findChild(row, "modeTexts")
                const top = texts.mapToItem(row, 0, 0).y
                verify(top >= 6, mode + " texts start at " + top)
                verify(top + texts.height <= row.height - 6, mode + " texts end at " + (top + texts.height) + " of " + row.height)
                verify(row.height >= 68)
            }
        }

        function test_disabledRowsIgnorePresses() {
            page.pages.modeRows.setProperty(0, "available", false)
            waitForRendering(page)
            compare(find("mode_smart").enabled, false)
            mouseClick(find("mode_smart"))
            compare(page.pages.calls, [])
        }

        function test_block_data() {
            return [
                { tag: "off confirmation", block: "offConfirmation" },
                { tag: "refused mode", block: "refusedMode" },
                { tag: "re-check", block: "recheck" },
                { tag: "rules link", block: "rulesLink" },
            ]
        }
        function test_block(data) {
            page.pages.block = data.block
            for (const name of ["offConfirmation", "refusedMode", "recheck", "rulesLink"])
                compare(find(name).visible, name === data.block, name)
        }

        function test_blockCommands() {
            page.pages.block = "offConfirmation"
            page.model.confirmDisable = true
            waitForRendering(page)
            mouseClick(find("turnOff"))
            mouseClick(find("keepProtection"))
            compare(page.model.confirmDisable, false)
            page.pages.block = "refusedMode"
            waitForRendering(page)
            mouseClick(find("retryRejected"))
            page.pages.block = "recheck"
            waitForRendering(page)
            mouseClick(find("recheckButton"))
            page.pages.block = "rulesLink"
            waitForRendering(page)
            mouseClick(find("rulesButton"))
            compare(page.pages.calls, ["setProtection:off", "retryRejected", "retry", "openRules:protection"])
        }

        function test_retryButtonsWaitWhileBusy() {
            page.model.busy = true
            page.pages.block = "recheck"
            waitForRendering(page)
            mouseClick(find("recheckButton"))
            compare(page.pages.calls, [])
        }

        function test_recheckProblemOnlyWhenGiven() {
            page.pages.block = "recheck"
            compare(find("recheckProblem").visible, false)
            page.pages.recheckProblem = "Служба не отвечает"
            compare(find("recheckProblem").visible, true)
        }
    }

    TestCase {
        name: "DisconnectChoice"
        when: windowShown
        property var choice

        function init() { choice = createTemporaryObject(choiceComponent, root); waitForRendering(choice) }
        function find(name) { return findChild(choice, name) }

        function test_textsFollowTheArmedMode() {
            compare(find("choiceHeader").text, "Kill Switch · Умный")
            compare(findChild(find("keepChoice"), "choiceDetail").text, "Kill Switch останется включён. Останутся только прямые маршруты.")
            compare(findChild(find("disarmChoice"), "choiceDetail").text, "Обычная сеть компьютера снова доступна, в том числе через домашний Gateway.")
        }

        function test_choicesStopAndCancelCloses() {
            mouseClick(find("disarmChoice"))
            mouseClick(find("keepChoice"))
            compare(choice.pages.calls, ["stop:true", "stop:false"])
            choice.model.confirming = true
            mouseClick(find("cancelChoice"))
            compare(choice.model.confirming, false)
        }

        function test_hoverMovingStraightToTheOtherChoiceKeepsIt() {
            choice.enter(true)
            compare(choice.hovered, true)
            choice.enter(false)
            choice.leave(true)
            compare(choice.hovered, false)
            choice.leave(false)
            compare(choice.hovered, null)
        }

        function test_warningTintByScheme() {
            function near(c, r, g, b) { return Math.abs(c.r - r) < 0.01 && Math.abs(c.g - g) < 0.01 && Math.abs(c.b - b) < 0.01 }
            verify(near(choice.warningTint, 0.58, 0.31, 0.04))
            choice.dark = true
            verify(near(choice.warningTint, 1.0, 0.76, 0.47))
        }
    }
}
