import QtQuick

// The page values as plain fields, set by each test; the commands are only recorded.
QtObject {
    property bool showsHome: true
    property string setupShortcut: ""
    property string setupExplanation: "Скопируйте ссылку от VPN-провайдера. Она сохранится в хранилище паролей."
    property string pasteTitle: "Вставить из буфера"
    property bool showsRetryLink: false
    property bool powerEnabled: true
    property bool powerLit: false
    property string powerLabel: "Включить Velmor"
    property string powerTooltip: "Включить Velmor"
    property string statusArea: "hint"
    property bool showsKillSwitchRow: true
    property string killSwitchRowSymbol: "shield"
    property string killSwitchRowTone: "secondary"
    property string protectionTitle: "Kill Switch выключен"
    property string personal: "Через обычную сеть"
    property string work: "Нет"
    property string dns: "Системный"
    property bool showsServiceStatus: false
    property string serviceStatusSymbol: "pause.circle"
    property string serviceStatusText: "Настройки рабочей сети сохраняются."
    property string lastCheck: ""
    property string copied: ""
    property bool warning: true
    property string protectionStatus: "Защита выключена"
    property string protectionDetail: "Прямой выход без VPN разрешён."
    // Rows as the page model gives them: item models whose rows change in place.
    property ListModel modeRows: ListModel {
        Component.onCompleted: append([
            { mode: "smart", title: "Умный", description: "Прямые маршруты работают. Остальной трафик ждёт VPN.", current: false, available: true },
            { mode: "strict", title: "Строгий", description: "Весь публичный интернет заблокирован, включая прямые маршруты.", current: false, available: true },
            { mode: "off", title: "Выключен", description: "Приложения могут выйти в интернет напрямую, в обход VPN.", current: true, available: true }
        ])
    }
    property string block: "rulesLink"
    property string recheckProblem: ""
    property string choiceHeader: "Kill Switch · Умный"
    property string keepDetail: "Kill Switch останется включён. Останутся только прямые маршруты."
    property string internetNote: "Маршрутом управляет система."
    property string workNote: "Рабочие маршруты и настройки компании остаются под управлением системы."
    property string dnsNote: "Velmor сохраняет приоритет рабочих серверов DNS."
    property string uplinkLine: ""
    property string routesProblem: ""
    property string checkTitle: "Проверить ещё раз"
    property string modeNote: "Рабочие маршруты и DNS сохраняются."
    property string gatewayNote: "Если трафик уже идёт через домашний Gateway, второй туннель не нужен."
    property string killSwitchSymbol: "shield"
    property string killSwitchState: "Выключен"
    property string killSwitchStateTone: "accent"
    property int ruleCount: 0
    property int networkCount: 0
    property bool subscriptionButtonsEnabled: true
    property ListModel serverRows: ListModel {
        Component.onCompleted: append([
            { serverId: "a", name: "🇩🇪 Frankfurt", symbol: false, chosen: true, latency: "" },
            { serverId: "b", name: "Amsterdam", symbol: true, chosen: false, latency: "42 мс" }
        ])
    }
    function setServerRows(rows) { serverRows.clear(); serverRows.append(rows) }
    property bool listEnabled: true
    property real listOpacity: 1

    property var calls: []
    function record(call) { calls = calls.concat([call]) }
    property real since: 0
    property bool words: false
    // A still clock 3725 s after the service's origin.
    function elapsed(now, since, words) {
        const s = Math.max(0, 3725 - since)
        const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60
        const two = n => (n < 10 ? "0" : "") + n
        return words ? h + " ч " + m + " мин " + sec + " с" : two(h) + ":" + two(m) + ":" + two(sec)
    }
    function copyTitle(scheme) { return copied === scheme ? "Готово" : scheme }
    function power() { record("power") }
    function paste() { record("paste") }
    function retry() { record("retry") }
    function retrySubscription() { record("retrySubscription") }
    function toggleTime() { record("toggleTime") }
    function tapMode(mode, current) { record("tapMode:" + mode + ":" + current) }
    function setProtection(mode) { record("setProtection:" + mode) }
    function retryRejected() { record("retryRejected") }
    function stop(disarm) { record("stop:" + disarm) }
    function choose(id) { record("choose:" + id) }
    function setAutoGateway(on) { record("setAutoGateway:" + on) }
    function openRules(parent) { record("openRules:" + parent) }
    function copyAddress(scheme) { record("copyAddress:" + scheme) }
}
