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

        FolderBrowser {
            Layout.fillWidth: true
            Layout.fillHeight: true
            breadcrumb: picker.breadcrumb
            entries: picker.entries
            error: picker.error
            path_input: picker.path_input
            onNavigate: path => picker.navigate(path)
            onGo_up: picker.go_up()
            onPath_submitted: text => picker.path_submitted(text)
            row: Component {
                PickerRow {
                    required property var model
                    width: ListView.view.width
                    entry: model
                    // Connected, not handled here: one release can raise two signals, and when
                    // the first enters a folder the new model clears this delegate's context,
                    // so a handler written here would miss the second.
                    Component.onCompleted: {
                        // Ids of this file reached from inside a Component, which Qt 6.4's linter flags.
                        // qmllint disable unqualified
                        double_clicked.connect(picker.row_double_clicked)
                        released.connect(picker.row_pointer)
                        // qmllint enable unqualified
                    }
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
