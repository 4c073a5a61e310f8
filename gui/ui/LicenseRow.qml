import QtQuick
import Corvane as Corvane

// One component of the licence list: a card with its name and version, its licence
// expression and, when there is one, a note line.
Rectangle {
    id: row

    property string name_version: ""
    property string license: ""
    property string note: ""

    implicitHeight: lines.implicitHeight + 20
    color: Corvane.Palette.surface
    border.width: 1
    border.color: Corvane.Palette.border
    radius: 8

    Column {
        id: lines
        x: 10
        y: 10
        width: Math.max(0, row.width - 20)
        spacing: 2

        Text {
            objectName: "nameLine"
            width: parent.width
            clip: true
            text: row.name_version
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
        }
        Text {
            objectName: "licenceLine"
            width: parent.width
            clip: true
            text: row.license
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Corvane.Palette.accent
        }
        Text {
            objectName: "noteLine"
            width: parent.width
            clip: true
            visible: row.note !== ""
            text: row.note
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Corvane.Palette.muted
        }
    }
}
