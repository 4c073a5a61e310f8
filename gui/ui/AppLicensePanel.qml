import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

// Tab "Licence de l'application": a fixed introduction and the application's licence
// notice, in one area scrolled by dragging or with the wheel, without scroll bars.
Item {
    id: panel

    // The information screen whose `app_license` is shown.
    // var, not InfoScreen: InfoScreen creates this panel, and the two types may not depend on each other.
    property var info: null

    // The notice scrolls: the panel takes whatever height the screen leaves it.
    readonly property real min_height: 0

    clip: true
    implicitWidth: texts.implicitWidth
    implicitHeight: texts.implicitHeight

    Flickable {
        id: area
        objectName: "appLicenceArea"
        anchors.fill: parent
        contentWidth: Math.max(width, 12)
        contentHeight: Math.max(height, texts.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: texts
            x: (area.contentWidth - panel.width) / 2
            width: panel.width
            height: area.contentHeight
            spacing: 14

            Text {
                objectName: "introduction"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.rightMargin: 12
                verticalAlignment: Text.AlignTop
                text: "Corvane est distribué sous la licence MIT, dont le texte suit. Le moteur cryptographique (corvane_core) et les composants tiers conservent leur propre licence : voir l'onglet « Licences »."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: Corvane.Palette.muted
            }
            Text {
                objectName: "licenceText"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.rightMargin: 12
                verticalAlignment: Text.AlignTop
                text: panel.info ? panel.info.app_license : ""
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: Corvane.Palette.foreground
            }
        }
    }
}
