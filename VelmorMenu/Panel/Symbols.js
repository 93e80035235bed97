.pragma library
// The panel's symbols and the freedesktop icon names that draw them (the installed symbolic theme).
var names = {
    "gearshape": "emblem-system-symbolic",
    "chevron.left": "go-previous-symbolic",
    "arrow.left.arrow.right": "media-playlist-repeat-symbolic",
    "laptopcomputer": "computer-symbolic",
    "macwindow": "window-new-symbolic",
    "lock": "changes-prevent-symbolic",
    "checkmark.circle.fill": "emblem-ok-symbolic",
    "power": "system-shutdown-symbolic",
    "shield": "security-low-symbolic",
    "checkmark.shield": "security-high-symbolic",
    "globe": "web-browser-symbolic",
    "briefcase": "network-workgroup-symbolic",
    "externaldrive": "drive-harddisk-symbolic",
    "chevron.right": "go-next-symbolic",
    "server.rack": "network-server-symbolic",
    "pause.circle": "media-playback-pause-symbolic",
    "network.slash": "network-offline-symbolic"
}
