.pragma library
// The anchor on its 32 x 32 grid: ring, shank, stock, both arms with their barbs. Open, for
// stroking. The tray icon's file is made from this same line at build time.
var data = "M 19 6 A 3 3 0 1 1 13 6 A 3 3 0 1 1 19 6 M 16 9 L 16 28 M 10 14 L 22 14 M 16 28 Q 6 26 6 19 L 9 22 M 6 19 L 3 22 M 16 28 Q 26 26 26 19 L 23 22 M 26 19 L 29 22"
