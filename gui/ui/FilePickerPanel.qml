import QtQuick
import Corvane as Corvane

// File picker: browse drives and folders, tick entries, add them to the selection.
Item {
    id: panel

    property var breadcrumb: []
    property var entries: []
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

    Rectangle {
        anchors.fill: parent
        color: Corvane.Palette.background
    }
}
