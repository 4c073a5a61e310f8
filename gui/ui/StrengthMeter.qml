// Strength meter: a rounded track with a fill that grows from the middle,
// a quarter of the track per score point.
import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

Rectangle {
    id: meter

    property int score: 0
    property bool meets_score: false

    // Not clamped: the controller writes 0 to 4 only.
    readonly property real fill_width: Math.fround(width * (score * 0.25))

    implicitHeight: 6
    Layout.fillWidth: true
    Layout.minimumHeight: 6
    Layout.maximumHeight: 6
    Layout.preferredHeight: 6
    color: Corvane.Palette.border
    radius: 3

    Rectangle {
        objectName: "fill"
        x: (meter.width - meter.fill_width) / 2
        y: 0
        width: meter.fill_width
        height: 6
        radius: 3
        color: meter.meets_score ? Corvane.Palette.success : Corvane.Palette.danger
    }
}
