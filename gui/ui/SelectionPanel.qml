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
    Layout.minimumHeight: 150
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
            objectName: "header"
            text: "Sélection actuelle (" + panel.item_count + " élément(s))"
            font.pixelSize: 12
            color: Corvane.Palette.muted
            Layout.fillWidth: true
        }

        ListView {
            id: list
            objectName: "list"
            model: panel.selected_items
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            Accessible.role: Accessible.List
            // Shown for as long as the rows overflow, not only while scrolling, and
            // with room of its own: the rows end where the bar begins, so it never
            // covers the remove crosses.
            readonly property bool overflowing: contentHeight > height
            readonly property real bar_room: overflowing ? vertical_bar.width : 0
            ScrollBar.vertical: ScrollBar {
                id: vertical_bar
                objectName: "vertical_bar"
                policy: list.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: SelectionRow {
                required property int index
                required name
                required size_label
                required is_dir
                width: ListView.view.width - ListView.view.bar_room
                row_index: index
                onRemove_clicked: (row) => panel.remove_selected_item(row)
            }
        }
    }
}
