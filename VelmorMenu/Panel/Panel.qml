import QtQuick
import "Look.js" as Look

// The panel: the status strip on top and one page at a time below it. It owns no data: it reads
// the model, navigates by writing the model's page fields and acts through its commands. Its own
// state is which navigation control has the focus.
Rectangle {
    id: panel
    property var model
    // The pages' own values and commands (the page model).
    property var pages
    property bool dark: false
    property bool reducedMotion: false
    // The page whose opening control takes the keyboard focus; set by back().
    property string focusPage: ""
    signal closeRequested
    // The quit buttons and Ctrl+Q on the settings page: the application ends.
    signal quitRequested

    readonly property color accent: Look.accent(dark, model.mode === "gateway")
    readonly property string subscription: model.subscriptionHost
    readonly property string hint: model.busy ? "Проверяем маршруты и DNS"
        : model.problem !== "" ? model.problem
        : model.reason !== "" ? model.reason
        : model.mode === "gateway" ? "Управляется Velmor Gateway"
        : model.protection === "off" ? "Нажмите, чтобы включить"
        : "Нажмите, чтобы подключиться снова"
    readonly property string shown: model.page === "rules" || model.page === "networks" ? "editor"
        : model.confirming ? (model.protection !== "off" ? "choice" : "confirmation")
        : model.page === "main" ? (model.hasServers && model.hasSelected ? "home" : "setup")
        : model.page

    function back() {
        const old = model.page
        model.confirmDisable = false
        model.page = old === "protection" && model.hasSelected ? "settings" : "main"
        // Queued, so the new page's controls exist; it holds the old page, not the model's state.
        Qt.callLater(function() { panel.focusPage = ""; panel.focusPage = old })
    }
    function exitCommand() {
        if (model.confirming) model.confirming = false
        else if (model.confirmDisable) model.confirmDisable = false
        else if (model.page === "rules") model.page = model.rulesParent
        else if (model.page === "networks") model.page = "settings"
        else if (model.page !== "main") back()
        else closeRequested()
    }
    function open(page) { model.page = page }

    width: 366
    height: 500
    color: Look.background(dark)
    focus: true
    Keys.onEscapePressed: exitCommand()
    // A control that had the focus and went with its page leaves it to nobody; the panel takes it
    // back, so that Esc and Tab go on working.
    Window.onActiveFocusItemChanged: if (focusLost()) Qt.callLater(function() { if (panel.focusLost()) panel.forceActiveFocus() })
    function focusLost() {
        let item = Window.activeFocusItem
        while (item && item !== panel) item = item.parent
        return visible && item !== panel
    }

    Column {
        id: stack
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 14
        anchors.bottomMargin: 14

        ConnectionStrip {
            id: strip
            model: panel.model
            accent: panel.accent
            dark: panel.dark
            reducedMotion: panel.reducedMotion
        }

        Item {
            id: content
            width: stack.width
            height: stack.height - strip.height

            // The rules and local-networks editor takes the whole space, without a header. The
            // application places the editor's web view here; the keys its page leaves unhandled
            // come back to this item.
            Item {
                objectName: "editor"
                // The editor's page takes the panel's scheme from here.
                readonly property bool dark: panel.dark
                visible: panel.shown === "editor"
                anchors.fill: parent
                Keys.onEscapePressed: panel.exitCommand()
            }

            Item {
                id: confirmationArea
                objectName: "confirmationArea"
                visible: panel.shown === "confirmation" || panel.shown === "choice"
                anchors.fill: parent
                opacity: visible ? 1 : 0
                Behavior on opacity { enabled: !panel.reducedMotion; NumberAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Look.curve } }

                Item {
                    objectName: "choice"
                    visible: panel.shown === "choice"
                    anchors.fill: parent
                    // Built anew each time it shows, so its hover starts empty.
                    Loader {
                        // Vertically centred, as the confirmation.
                        width: parent.width
                        anchors.verticalCenter: parent.verticalCenter
                        active: parent.visible
                        sourceComponent: DisconnectChoice {
                            model: panel.model
                            pages: panel.pages
                            accent: panel.accent
                            dark: panel.dark
                            reducedMotion: panel.reducedMotion
                        }
                    }
                }
                Column {
                    objectName: "confirmation"
                    visible: panel.shown === "confirmation"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    spacing: 20
                    Text {
                        objectName: "confirmationTitle"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: panel.model.proxy ? "Отключить прокси?" : "Отключить VPN?"
                        textFormat: Text.PlainText
                        color: Look.primary(panel.dark)
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Личный трафик вернётся к системному маршруту. Рабочее подключение сохранится."
                        textFormat: Text.PlainText
                        color: Look.secondary(panel.dark)
                        font.pixelSize: 14
                        font.weight: Font.Medium
                    }
                    ActionButton {
                        objectName: "keepButton"
                        title: "Оставить включённым"
                        accent: panel.accent
                        busy: panel.model.busy
                        onPressed: panel.model.confirming = false
                    }
                    Text {
                        id: disconnect
                        objectName: "disconnectButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Отключить"
                        textFormat: Text.PlainText
                        color: Look.red(panel.dark)
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: text
                        Accessible.onPressAction: panel.model.stop(false)
                        Keys.onSpacePressed: panel.model.stop(false)
                        Keys.onReturnPressed: panel.model.stop(false)
                        Keys.onEnterPressed: panel.model.stop(false)
                        FocusRing { anchors.margins: -3; shown: disconnect.activeFocus; colour: disconnect.color; radius: 6 }
                        MouseArea { anchors.fill: parent; onClicked: panel.model.stop(false) }
                    }
                }
            }

            Column {
                id: paged
                visible: panel.shown !== "editor" && panel.shown !== "confirmation" && panel.shown !== "choice"
                anchors.fill: parent

                Item {
                    id: header
                    objectName: "header"
                    width: parent.width
                    height: 36
                    // Above the pages, whose own controls must never take the header's clicks.
                    z: 1

                    // Page main: the brand, and the settings button while a server is chosen.
                    Item {
                        id: brand
                        objectName: "brand"
                        visible: panel.model.page === "main"
                        anchors.verticalCenter: parent.verticalCenter
                        width: brandRow.width
                        height: 36
                        readonly property bool isButton: panel.model.hasGateway
                        activeFocusOnTab: isButton
                        Accessible.role: isButton ? Accessible.Button : Accessible.StaticText
                        Accessible.name: "Velmor " + product.text
                        Accessible.onPressAction: brand.press()
                        Keys.onSpacePressed: brand.press()
                        Keys.onReturnPressed: brand.press()
                        Keys.onEnterPressed: brand.press()
                        FocusRing { anchors.margins: -2; shown: brand.activeFocus; colour: panel.accent; radius: 8 }
                        function press() { if (isButton && !panel.model.busy) panel.model.flipAuto() }
                        Row {
                        id: brandRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 7
                        Anchor {
                            objectName: "brandAnchor"
                            width: 24; height: 24
                            anchors.verticalCenter: parent.verticalCenter
                            colour: panel.accent
                            lineWidth: 1.65
                        }
                        Text {
                            text: "Velmor"; textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            color: Look.productWord(panel.dark)
                            font.family: "monospace"; font.pixelSize: 15; font.bold: true; font.letterSpacing: -0.52
                        }
                        Text {
                            id: product
                            objectName: "product"
                            text: panel.model.mode === "gateway" ? "Gateway" : "Connect"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            color: panel.accent
                            font.family: "monospace"; font.pixelSize: 15; font.bold: true; font.letterSpacing: -0.52
                        }
                        Symbol {
                            objectName: "gatewayMark"
                            visible: panel.model.hasGateway
                            anchors.verticalCenter: parent.verticalCenter
                            name: "arrow.left.arrow.right"
                            colour: panel.accent
                            pointSize: 11
                        }
                        }
                        Tip { text: brand.isButton ? "Переключить Connect и Gateway" : "" }
                        MouseArea {
                            anchors.fill: parent
                            enabled: brand.isButton && !panel.model.busy
                            onClicked: brand.press()
                        }
                    }
                    Item {
                        id: settingsButton
                        objectName: "settingsButton"
                        visible: panel.model.page === "main" && panel.model.hasSelected
                        anchors.right: parent.right
                        width: 36; height: 36
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: "Настройки"
                        Accessible.onPressAction: panel.open("settings")
                        Keys.onSpacePressed: panel.open("settings")
                        Keys.onReturnPressed: panel.open("settings")
                        Keys.onEnterPressed: panel.open("settings")
                        Symbol {
                            anchors.centerIn: parent
                            name: "gearshape"
                            colour: Look.secondary(panel.dark)
                            pointSize: 17
                        }
                        FocusRing { radius: 8; colour: panel.accent; shown: settingsButton.activeFocus }
                        Tip { text: "Настройки" }
                        MouseArea { anchors.fill: parent; onClicked: panel.open("settings") }
                    }

                    // Other pages: the back button and the page title centred across the row.
                    Item {
                        id: backButton
                        objectName: "backButton"
                        visible: panel.model.page !== "main"
                        width: 76; height: 36
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: panel.model.page === "protection" ? "Назад к настройкам" : "Назад на главную"
                        Accessible.onPressAction: panel.back()
                        Keys.onSpacePressed: panel.back()
                        Keys.onReturnPressed: panel.back()
                        Keys.onEnterPressed: panel.back()
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "chevron.left"; colour: panel.accent; pointSize: 14 }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Назад"; textFormat: Text.PlainText
                                color: panel.accent; font.pixelSize: 14; font.weight: Font.Medium
                            }
                        }
                        Tip { text: "Назад" }
                        MouseArea { anchors.fill: parent; onClicked: panel.back() }
                    }
                    Text {
                        objectName: "pageTitle"
                        visible: panel.model.page !== "main"
                        anchors.centerIn: parent
                        text: panel.model.page === "settings" ? "Настройки"
                            : panel.model.page === "protection" ? "Kill Switch" : "Маршруты"
                        textFormat: Text.PlainText
                        color: Look.primary(panel.dark)
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                }

                // The page area; the pages themselves are placed here by name.
                Item {
                    id: pageArea
                    objectName: "pageArea"
                    width: parent.width
                    height: parent.height - header.height
                    readonly property string page: panel.shown
                    Fade {
                        objectName: "home"
                        shown: pageArea.page === "home"
                        reducedMotion: panel.reducedMotion
                        HomePage {
                            id: homePage
                            model: panel.model; pages: panel.pages; accent: panel.accent
                            dark: panel.dark; reducedMotion: panel.reducedMotion; hint: panel.hint
                        }
                    }
                    Fade {
                        objectName: "setup"
                        shown: pageArea.page === "setup"
                        reducedMotion: panel.reducedMotion
                        SetupPage {
                            model: panel.model; pages: panel.pages; accent: panel.accent
                            dark: panel.dark; reducedMotion: panel.reducedMotion
                            onQuitRequested: panel.quitRequested()
                        }
                    }
                    Fade {
                        objectName: "routes"
                        shown: pageArea.page === "routes"
                        reducedMotion: panel.reducedMotion
                        RoutesPage {
                            model: panel.model; pages: panel.pages; accent: panel.accent
                            dark: panel.dark; reducedMotion: panel.reducedMotion
                        }
                    }
                    Fade {
                        objectName: "settings"
                        shown: pageArea.page === "settings"
                        reducedMotion: panel.reducedMotion
                        SettingsPage {
                            id: settingsPage
                            model: panel.model; pages: panel.pages; accent: panel.accent
                            dark: panel.dark; reducedMotion: panel.reducedMotion
                            onQuitRequested: panel.quitRequested()
                        }
                    }
                    Fade {
                        objectName: "protection"
                        shown: pageArea.page === "protection"
                        reducedMotion: panel.reducedMotion
                        ProtectionPanel {
                            model: panel.model; pages: panel.pages; accent: panel.accent
                            dark: panel.dark; reducedMotion: panel.reducedMotion
                        }
                    }
                }
            }
        }
    }

    // Focus restore after back(): the control that opened the page left takes the focus again.
    onFocusPageChanged: {
        if (focusPage === "settings" && settingsButton.visible) settingsButton.forceActiveFocus()
        else if (focusPage !== "") panel.forceActiveFocus()
        focusRestored(focusPage)
    }
    // The pages' own focus-bound controls (the routes card, the kill-switch row) answer this.
    signal focusRestored(string page)
    onFocusRestored: function(page) {
        if (page === "routes" && homePage.visible) homePage.restoreFocus(page)
        else if (page === "protection" && settingsPage.visible) settingsPage.restoreFocus(page)
    }
}
