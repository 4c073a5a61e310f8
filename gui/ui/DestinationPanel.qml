import QtQuick
import Corvane as Corvane

// Destination screen: folder browser, output name and "Enregistrer".
Item {
    id: panel

    // BreadcrumbSegment and FileEntry list models (or arrays in tests).
    property var breadcrumb: []
    property var entries: []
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

    Rectangle {
        anchors.fill: parent
        color: Corvane.Palette.background
    }
}
