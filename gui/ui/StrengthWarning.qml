// The estimator's warning (English), wrapped inside the card.
import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

Text {
    property string warning: ""

    Layout.fillWidth: true
    text: "\u26A0 " + warning
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font.pixelSize: 12
    color: Corvane.Palette.danger
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
