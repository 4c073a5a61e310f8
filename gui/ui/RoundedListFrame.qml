import QtQuick
import QtQuick.Shapes
import Corvane as Corvane

// The bordered, rounded frame of a browser's entry list. Its content is clipped to the rounded
// outline: a rectangular clip, then the four corners outside the arc painted over in the colour
// behind the frame (Qt 6.4 has no shader-free rounded clip), then the border on top.
Item {
    id: frame

    default property alias content: holder.data
    property real radius: 10
    // What shows around the frame: the panel's background.
    property color outside_color: Corvane.Palette.background

    Rectangle {
        anchors.fill: parent
        radius: frame.radius
        color: Corvane.Palette.surface
    }

    Item {
        id: holder
        anchors.fill: parent
        clip: true
    }

    Shape {
        id: corners
        anchors.fill: parent
        // Width and height of the frame, the arc radius.
        readonly property real w: width
        readonly property real h: height
        readonly property real r: Math.min(frame.radius, w / 2, h / 2)
        visible: w > 0 && h > 0

        ShapePath {
            fillColor: frame.outside_color
            strokeColor: "transparent"
            strokeWidth: 0
            fillRule: ShapePath.OddEvenFill

            // Outer rectangle ...
            startX: 0; startY: 0
            PathLine { x: corners.w; y: 0 }
            PathLine { x: corners.w; y: corners.h }
            PathLine { x: 0; y: corners.h }
            PathLine { x: 0; y: 0 }
            // ... minus the rounded rectangle: only the corners stay painted.
            PathMove { x: corners.r; y: 0 }
            PathLine { x: corners.w - corners.r; y: 0 }
            PathArc { x: corners.w; y: corners.r; radiusX: corners.r; radiusY: corners.r }
            PathLine { x: corners.w; y: corners.h - corners.r }
            PathArc { x: corners.w - corners.r; y: corners.h; radiusX: corners.r; radiusY: corners.r }
            PathLine { x: corners.r; y: corners.h }
            PathArc { x: 0; y: corners.h - corners.r; radiusX: corners.r; radiusY: corners.r }
            PathLine { x: 0; y: corners.r }
            PathArc { x: corners.r; y: 0; radiusX: corners.r; radiusY: corners.r }
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: frame.radius
        color: "transparent"
        border.width: 1
        border.color: Corvane.Palette.border
    }
}
