// The two rules a new password must meet, one line each, ticked or crossed.
import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

Text {
    property bool meets_length: false
    property bool meets_score: false

    Layout.fillWidth: true
    // One line, never cut: its width counts in the screen's minimum.
    Layout.minimumWidth: Math.ceil(implicitWidth)
    text: (meets_length ? "\u2713" : "\u2717") + " Longueur minimale (" + Corvane.PasswordRules.min_length + " caractères)\n"
          + (meets_score ? "\u2713" : "\u2717") + " Score de robustesse suffisant"
    textFormat: Text.PlainText
    font.pixelSize: 12
    color: Corvane.Palette.muted
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
