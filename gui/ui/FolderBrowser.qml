import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// The folder browser of the file picker and the destination screen: the up button and the
// breadcrumb bar, the path field, the error line and the framed list of entries. Each screen
// gives the row its list shows and handles what the row raises.
ColumnLayout {
    id: browser

    // BreadcrumbSegment and FileEntry list models (QAbstractListModel or ListModel).
    property var breadcrumb: null
    property var entries: null
    property string error: ""
    property string path_input: ""
    // The list's delegate: a row with `required property var model` and `index`.
    property Component row: null

    signal navigate(string path)
    signal go_up()
    signal path_submitted(string text)

    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        Layout.preferredHeight: 28
        Layout.minimumHeight: 28
        Layout.maximumHeight: 28
        spacing: 8

        Rectangle {
            objectName: "up_button"
            Layout.preferredWidth: 32
            Layout.minimumWidth: 32
            Layout.maximumWidth: 32
            Layout.fillHeight: true
            color: Corvane.Palette.surface
            border.width: 1
            border.color: Corvane.Palette.border
            radius: 6

            Text {
                anchors.centerIn: parent
                text: "↑"
                color: Corvane.Palette.foreground
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton
                onClicked: browser.go_up()
            }
        }

        Flickable {
            id: bar
            objectName: "breadcrumb_bar"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: segments.implicitWidth
            clip: true
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: Math.max(width, segments.implicitWidth)
            contentHeight: Math.max(28, segments.implicitHeight)

            RowLayout {
                id: segments
                width: bar.contentWidth
                height: bar.contentHeight
                spacing: 4

                Repeater {
                    id: crumbs
                    model: browser.breadcrumb
                    delegate: BreadcrumbItem {
                        required property var model
                        segment: model
                        count: crumbs.count // qmllint disable unqualified
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        onNavigate: path => browser.navigate(path)
                    }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: false
        spacing: 8

        EditField {
            id: path_field
            objectName: "path_field"
            Layout.fillWidth: true
            placeholderText: "Saisir un chemin…"
            // Shows path_input until the user first changes the text, then keeps its own.
            property bool user_edited: false
            onEdited: text => {
                if (!user_edited && text !== browser.path_input)
                    user_edited = true
            }
            onAccepted_text: text => browser.path_submitted(text)
            Binding on text {
                when: !path_field.user_edited
                value: browser.path_input
                restoreMode: Binding.RestoreNone
            }
        }
    }

    Loader {
        objectName: "error_line"
        Layout.fillWidth: true
        active: browser.error !== ""
        visible: active
        sourceComponent: Text {
            text: browser.error // qmllint disable unqualified
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Corvane.Palette.danger
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
        }
    }

    RoundedListFrame {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 32

        ListView {
            id: list
            objectName: "entry_list"
            anchors.fill: parent
            model: browser.entries
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {}

            delegate: browser.row
        }
    }
}
