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
    "power": "system-shutdown-symbolic"
}
