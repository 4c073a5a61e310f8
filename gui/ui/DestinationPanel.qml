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
    function _row_clicked_by_pointer(row, is_dir) {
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
                    onClicked: destination.go_up()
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
                        model: destination.breadcrumb
                        delegate: BreadcrumbItem {
                            required property var model
                            segment: model
                            count: crumbs.count
                            panel: destination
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
                    if (!user_edited && text !== destination.path_input)
                        user_edited = true
                }
                onAccepted_text: text => destination.path_submitted(text)
                Binding on text {
                    when: !path_field.user_edited
                    value: destination.path_input
                    restoreMode: Binding.RestoreNone
                }
            }
        }

        Loader {
            id: error_line
            objectName: "error_line"
            Layout.fillWidth: true
            active: destination.error !== ""
            visible: active
            sourceComponent: Text {
                text: destination.error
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
                model: destination.entries
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                ScrollBar.vertical: ScrollBar {}

                delegate: DestinationRow {
                    required property var model
                    width: ListView.view.width
                    entry: model
                    panel: destination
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
