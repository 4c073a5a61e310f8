import QtQuick
import Corvane as Corvane

// One paragraph of the full licence texts, wrapped to the list's width; the 8 px
// below it is the gap to the next paragraph.
Item {
    id: row

    property string text: ""

    implicitHeight: paragraph.implicitHeight + 8

    Text {
        id: paragraph
        objectName: "paragraph"
        width: Math.max(0, row.width - 12)
        text: row.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: Corvane.Palette.muted
    }
}
