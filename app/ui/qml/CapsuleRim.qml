import QtQuick
import QtQuick.Shapes

// A hairline just inside a capsule's edge, white fading from 28 % at the top
// to 6 % at the bottom.
Shape {
    id: rim

    property real lineWidth: 0.6
    readonly property real outer: height / 2
    readonly property real inner: Math.max(outer - lineWidth, 0)

    // Multisampling smooths the sub-pixel ring.
    layer.enabled: true
    layer.samples: 4

    ShapePath {
        strokeWidth: -1
        fillRule: ShapePath.OddEvenFill
        fillGradient: LinearGradient {
            x1: 0; y1: 0
            x2: 0; y2: rim.height
            GradientStop { position: 0.0; color: Qt.rgba(1, 1, 1, 0.28) }
            GradientStop { position: 1.0; color: Qt.rgba(1, 1, 1, 0.06) }
        }

        // Outer capsule.
        startX: rim.outer; startY: 0
        PathLine { x: rim.width - rim.outer; y: 0 }
        PathArc { x: rim.width - rim.outer; y: rim.height; radiusX: rim.outer; radiusY: rim.outer }
        PathLine { x: rim.outer; y: rim.height }
        PathArc { x: rim.outer; y: 0; radiusX: rim.outer; radiusY: rim.outer }

        // Inner capsule; the even-odd rule leaves only the ring between the two.
        PathMove { x: rim.outer; y: rim.lineWidth }
        PathLine { x: rim.width - rim.outer; y: rim.lineWidth }
        PathArc { x: rim.width - rim.outer; y: rim.height - rim.lineWidth; radiusX: rim.inner; radiusY: rim.inner }
        PathLine { x: rim.outer; y: rim.height - rim.lineWidth }
        PathArc { x: rim.outer; y: rim.lineWidth; radiusX: rim.inner; radiusY: rim.inner }
    }
}
