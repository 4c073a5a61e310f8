// Progress screen: direction title, a bar that fills from the middle, the
// percentage, the chunk counter and a cancel button. No logic of its own.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

Rectangle {
    id: screen

    // Inputs, bound one way by the root window.
    property string title: "Chiffrement en cours…"
    property int percent: 0
    property string chunk_label: ""

    signal cancel()

    color: Corvane.Palette.background
    // The column and its padding, for the root window's layout.
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.implicitHeight + 64

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        spacing: 20

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.minimumWidth: Math.ceil(implicitWidth)
            text: screen.title
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            id: track
            objectName: "track"
            Layout.fillWidth: true
            Layout.preferredHeight: 12
            Layout.minimumHeight: 12
            Layout.maximumHeight: 12
            color: Corvane.Palette.border
            radius: 6

            // Not clamped: the value given is the value drawn.
            readonly property real fill_width: Math.fround((screen.percent / 100.0) * width)

            Rectangle {
                objectName: "fill"
                x: (track.width - track.fill_width) * 0.5
                y: 0
                width: track.fill_width
                height: 12
                radius: 6
                color: Corvane.Palette.accent
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            Text {
                objectName: "percent_text"
                text: String(screen.percent) + " %"
                font.pixelSize: 12
                color: Corvane.Palette.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "chunk_text"
                text: screen.chunk_label
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Corvane.Palette.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        PushButton {
            objectName: "cancel_button"
            Layout.alignment: Qt.AlignHCenter
            text: "Annuler"
            onClicked: screen.cancel()
        }
    }
}
