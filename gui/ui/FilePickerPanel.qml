import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// File picker: browse drives and folders, tick entries, add them to the selection.
// Shows its inputs and raises signals; the controller applies the selection rules.
Item {
    id: picker

    // BreadcrumbSegment and FileEntry list models (QAbstractListModel or ListModel).
    property var breadcrumb: null
    property var entries: null
    property string error: ""
    property string path_input: ""
    property int selected_count: 0

    signal navigate(string path)
    signal go_up()
    signal path_submitted(string text)
    signal row_pointer(int row, bool control, bool shift)
    signal row_double_clicked(int row)
    signal cancel()
    signal validate()

    // The content column's constraints plus the padding, for the root window's layout.
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.Layout.minimumHeight + 64

    Rectangle {
        anchors.fill: parent
        color: Corvane.Palette.background
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 32
        spacing: 12

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.minimumWidth: Math.ceil(implicitWidth)
            text: "Sélectionner des fichiers ou dossiers"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
        }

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
                    onClicked: picker.go_up()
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
                        model: picker.breadcrumb
                        delegate: BreadcrumbItem {
                            required property var model
                            segment: model
                            count: crumbs.count
                            panel: picker
                            Layout.fillWidth: true
                            Layout.fillHeight: true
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
                    if (!user_edited && text !== picker.path_input)
                        user_edited = true
                }
                onAccepted_text: text => picker.path_submitted(text)
                Binding on text {
                    when: !path_field.user_edited
                    value: picker.path_input
                    restoreMode: Binding.RestoreNone
                }
            }
        }

        Loader {
            objectName: "error_line"
            Layout.fillWidth: true
            active: picker.error !== ""
            visible: active
            sourceComponent: Text {
                text: picker.error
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
                model: picker.entries
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                ScrollBar.vertical: ScrollBar {}

                delegate: PickerRow {
                    required property var model
                    width: ListView.view.width
                    entry: model
                    panel: picker
                }
            }
        }

        RowLayout {
            objectName: "action_row"
            Layout.fillWidth: true
            // Natural height: its children fill the row, the row does not fill the column.
            Layout.fillHeight: false
            spacing: 12

            Text {
                objectName: "summary"
                Layout.fillHeight: true
                text: picker.selected_count + " élément(s) sélectionné(s)"
                font.pixelSize: 12
                color: Corvane.Palette.muted
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
            }

            // Space between: the summary at the left end, the buttons at the right end.
            Item { Layout.fillWidth: true }

            RowLayout {
                Layout.fillHeight: true
                spacing: 12

                PushButton {
                    objectName: "cancel_button"
                    Layout.fillHeight: true
                    text: "Annuler"
                    focusPolicy: Qt.TabFocus
                    onClicked: picker.cancel()
                }
                PushButton {
                    objectName: "validate_button"
                    Layout.fillHeight: true
                    text: "Valider la sélection"
                    highlighted: true
                    focusPolicy: Qt.TabFocus
                    enabled: picker.selected_count > 0
                    onClicked: picker.validate()
                }
            }
        }
    }
}
