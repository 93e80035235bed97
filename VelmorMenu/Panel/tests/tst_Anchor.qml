import QtQuick
import QtTest
import ".."
import "../AnchorPath.js" as AnchorPath

// The anchor glyph: drawn on its 32 grid, scaled to the item's size with no translation.
Item {
    id: root
    width: 200
    height: 200

    Component { id: anchorComponent; Anchor {} }

    TestCase {
        name: "Anchor"
        when: windowShown

        function test_scale_data() {
            return [
                { tag: "grid size", width: 32, height: 32, x: 1, y: 1 },
                { tag: "icon size", width: 20, height: 20, x: 0.625, y: 0.625 },
                { tag: "not square distorts", width: 48, height: 24, x: 1.5, y: 0.75 },
            ]
        }
        function test_scale(data) {
            const anchor = createTemporaryObject(anchorComponent, root, { x: 100, y: 100, width: data.width, height: data.height })
            const shape = anchor.children[0]
            compare(shape.transform[0].xScale, data.x)
            compare(shape.transform[0].yScale, data.y)
            // Placed at the item's own origin, which is where its parent put it.
            compare(shape.x, 0)
            compare(shape.y, 0)
        }

        function test_pathStartsWithTheRingAndEndsWithTheRightOuterBarb() {
            verify(AnchorPath.data.indexOf("M 19 6 A 3 3 0 1 1 13 6") === 0)
            verify(AnchorPath.data.endsWith("M 26 19 L 29 22"))
        }
    }
}
