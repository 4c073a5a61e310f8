import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// The chosen files and folders, one row each, with a header counting them.
Rectangle {
    id: panel

    property var selected_items: null
    readonly property int item_count: selected_items ? selected_items.count : 0

    signal remove_selected_item(int row)

    implicitHeight: 150
    Layout.preferredHeight: 150
    // In a low window the list gives up rows first, down to its own minimum.
    Layout.minimumHeight: 12 + header.implicitHeight + 6 + list_area.Layout.minimumHeight + 12
    Layout.maximumHeight: 150
    // Icon, cross and spacings; the name may shrink to nothing.
    Layout.minimumWidth: 24 + 64
    color: Corvane.Palette.surface
    border.width: 1
    border.color: Corvane.Palette.border
    radius: 10

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Text {
            id: header
            objectName: "header"
            text: "Sélection actuelle (" + panel.item_count + " élément(s))"
            font.pixelSize: 12
            color: Corvane.Palette.muted
            Layout.fillWidth: true
        }

        // The list and, while the rows overflow, the vertical bar beside it: the bar is
        // shown without any scrolling and has room of its own, so it never covers the
        // remove crosses, and the rows take the list's width as it is.
        Item {
            id: list_area
            objectName: "list_area"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50

            ListView {
                id: list
                objectName: "list"
                // From the model's count and the fixed row height: the view's own count
                // and contentHeight move while it makes and resizes rows, which would loop.
                readonly property bool overflowing: panel.item_count * 28 > height
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: parent.width - (overflowing ? vertical_bar.width : 0)
                model: panel.selected_items
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                ScrollBar.vertical: vertical_bar
                ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: SelectionRow {
                    required property int index
                    required name
                    required size_label
                    required is_dir
                    width: ListView.view.width
                    row_index: index
                    onRemove_clicked: (row) => panel.remove_selected_item(row)
                }
            }
            ScrollBar {
                id: vertical_bar
                objectName: "vertical_bar"
                anchors.left: list.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                policy: list.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                visible: list.overflowing
            }
        }
    }
}
