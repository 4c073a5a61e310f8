import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// Destination screen: browse to the folder that receives the result, name it, "Enregistrer".
// Shows its inputs and raises signals; the root window turns them into App callbacks.
Item {
    id: destination

    // BreadcrumbSegment and FileEntry list models (QAbstractListModel or ListModel).
    property var breadcrumb: null
    property var entries: null
    property string error: ""
    property string filename: ""
    property string path_input: ""
    property bool is_encrypt_mode: true

    signal navigate(string path)
    signal go_up()
    signal path_submitted(string text)
    signal row_clicked(int row)
    signal row_double_clicked(int row)
    signal filename_edited(string text)
    signal cancel()
    signal confirm()

    // The content column's constraints plus the padding, for the root window's layout.
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.Layout.minimumHeight + 64

    // A click on a file row makes the controller take that file's name: show it again in the
    // name field even after the user typed there, so the name saved is always the one on screen.
    function take_row_click(row, is_dir) {
        row_clicked(row)
        if (!is_dir)
            name_field.user_edited = false
    }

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
            text: destination.is_encrypt_mode ? "Enregistrer l'archive chiffrée" : "Choisir le dossier de destination"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
        }

        FolderBrowser {
            Layout.fillWidth: true
            Layout.fillHeight: true
            breadcrumb: destination.breadcrumb
            entries: destination.entries
            error: destination.error
            path_input: destination.path_input
            onNavigate: path => destination.navigate(path)
            onGo_up: destination.go_up()
            onPath_submitted: text => destination.path_submitted(text)
            row: Component {
                DestinationRow {
                    required property var model
                    width: ListView.view.width
                    entry: model
                    // Connected, not handled here: one release can raise two signals, and when
                    // the first enters a folder the new model clears this delegate's context,
                    // so a handler written here would miss the second.
                    Component.onCompleted: {
                        // Ids of this file reached from inside a Component, which Qt 6.4's linter flags.
                        // qmllint disable unqualified
                        clicked.connect(destination.take_row_click)
                        double_clicked.connect(destination.row_double_clicked)
                        // qmllint enable unqualified
                    }
                }
            }
        }

        Text {
            objectName: "name_label"
            Layout.fillWidth: true
            text: destination.is_encrypt_mode ? "Nom du fichier" : "Nom du dossier"
            font.pixelSize: 12
            color: Corvane.Palette.muted
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
        }

        RowLayout {
            objectName: "action_row"
            Layout.fillWidth: true
            // Natural height: its children fill the row, the row does not fill the column.
            Layout.fillHeight: false
            spacing: 12

            EditField {
                id: name_field
                objectName: "name_field"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // Shows filename until the user first changes the text, then keeps its own.
                property bool user_edited: false
                onEdited: text => {
                    if (!user_edited) {
                        if (text === destination.filename)
                            return
                        user_edited = true
                    }
                    destination.filename_edited(text)
                }
                Binding on text {
                    when: !name_field.user_edited
                    value: destination.filename
                    restoreMode: Binding.RestoreNone
                }
            }

            PushButton {
                objectName: "cancel_button"
                Layout.fillHeight: true
                text: "Annuler"
                focusPolicy: Qt.TabFocus
                onClicked: destination.cancel()
            }

            PushButton {
                objectName: "save_button"
                Layout.fillHeight: true
                text: "Enregistrer"
                highlighted: true
                focusPolicy: Qt.TabFocus
                // The name that will be saved is the one in the field.
                enabled: name_field.text !== ""
                onClicked: destination.confirm()
            }
        }
    }
}
