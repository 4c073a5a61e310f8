// Result screen: a card with the outcome's title (coloured by success) and an
// optional detail, and the button back to the home screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

Rectangle {
    id: screen

    // Inputs, bound one way by the root window.
    property bool success: true
    property string title: ""
    property string detail: ""

    signal new_operation()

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

        Rectangle {
            objectName: "card"
            Layout.fillWidth: true
            Layout.preferredHeight: 180
            Layout.minimumHeight: 180
            Layout.maximumHeight: 180
            color: Corvane.Palette.surface
            border.width: 1
            border.color: Corvane.Palette.border
            radius: 10

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                spacing: 10

                // Paths without spaces must not overflow: Wrap breaks inside words when it has to.
                Text {
                    objectName: "title_text"
                    Layout.fillWidth: true
                    text: (screen.success ? "\u2705  " : "\u274C  ") + screen.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 16
                    color: screen.success ? Corvane.Palette.success : Corvane.Palette.danger
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    objectName: "detail_text"
                    Layout.fillWidth: true
                    visible: screen.detail !== ""
                    text: screen.detail
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    color: Corvane.Palette.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        PushButton {
            objectName: "new_operation_button"
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            text: "Nouvelle opération"
            highlighted: true
            onClicked: screen.new_operation()
        }
    }
}
