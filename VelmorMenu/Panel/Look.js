.pragma library
// The look every view of the panel shares.

function accent(dark, gateway) {
    if (dark) return gateway ? Qt.rgba(1.00, 0.72, 0.34, 1) : Qt.rgba(0.39, 0.82, 0.76, 1)
    return gateway ? Qt.rgba(0.62, 0.34, 0.08, 1) : Qt.rgba(0.02, 0.45, 0.40, 1)
}
function background(dark) { return dark ? Qt.rgba(0.11, 0.14, 0.15, 0.93) : Qt.rgba(0.94, 0.96, 0.96, 0.93) }
function productWord(dark) { return dark ? Qt.rgba(0.51, 0.77, 0.88, 1) : Qt.rgba(0.09, 0.32, 0.42, 1) }
function primary(dark) { return dark ? Qt.rgba(1, 1, 1, 0.92) : Qt.rgba(0, 0, 0, 0.88) }
function secondary(dark) { return dark ? Qt.rgba(0.92, 0.92, 0.96, 0.6) : Qt.rgba(0.24, 0.24, 0.26, 0.6) }
function orange(dark) { return dark ? Qt.rgba(1.0, 0.62, 0.04, 1) : Qt.rgba(1.0, 0.58, 0.0, 1) }
function red(dark) { return dark ? Qt.rgba(1.0, 0.27, 0.23, 1) : Qt.rgba(1.0, 0.23, 0.19, 1) }

// The panel's animation curve; durations in milliseconds, 0 under Reduce Motion.
var curve = [0.16, 1, 0.3, 1, 1, 1]
function duration(reducedMotion, ms) { return reducedMotion ? 0 : ms }

// "rrggbb" of a colour, for the symbol images.
function hex(colour) {
    var text = colour.toString()
    return text.charAt(0) === "#" ? text.substring(1) : text
}
