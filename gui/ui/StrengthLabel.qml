// "Robustesse : <label>", or one space so the line keeps its height before any assessment.
import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

Text {
    property string score_label: ""

    Layout.fillWidth: true
    // One line, never cut: its width counts in the screen's minimum.
    Layout.minimumWidth: Math.ceil(implicitWidth)
    text: score_label.length > 0 ? "Robustesse : " + score_label : " "
    textFormat: Text.PlainText
    font.pixelSize: 12
    color: Corvane.Palette.muted
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
