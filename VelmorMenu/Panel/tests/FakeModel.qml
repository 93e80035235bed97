import QtQuick

// The panel's model as a plain object: the fields the views read, and the commands they call,
// which are only recorded.
QtObject {
    property string page: "main"
    property string rulesParent: "settings"
    property bool confirming: false
    property bool confirmDisable: false
    property bool busy: false
    property string problem: ""
    property string mode: "stopped"
    property string protection: "off"
    property string reason: ""
    property bool hasGateway: false
    property bool proxy: false
    property bool autoGateway: true
    property string subscriptionHost: ""
    property bool hasServers: true
    property bool hasSelected: true
    property bool active: mode === "vpn" || mode === "proxy"
    property bool checkingConnection: false
    property string connectionTitle: "Отключено"
    property string connectionDetail: "Сервер не выбран"

    property var calls: []
    function chooseProxy(value) { calls = calls.concat(["chooseProxy:" + value]) }
    function flipAuto() { calls = calls.concat(["flipAuto"]) }
    function stop(disarm) { calls = calls.concat(["stop:" + disarm]) }
}
