import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

// One entry of the destination browser: icon, name and type; raises its clicks.
Item {
    id: row

    // The FileEntry shown (model row: is_dir, name, kind_label, ...) and its index in the panel's entries.
    property var entry: null
    required property int index
    // Every left click released inside the row; the release that ends a double click
    // raises clicked, then double_clicked.
    signal clicked(int row, bool is_dir)
    signal double_clicked(int row)

    height: 32
    implicitHeight: 32
    implicitWidth: cells.implicitWidth

    RowLayout {
        id: cells
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8

        Text {
            Layout.preferredWidth: 20
            Layout.minimumWidth: 20
            Layout.maximumWidth: 20
            Layout.fillHeight: true
            text: row.entry && row.entry.is_dir ? "📁" : "📄"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
        }
        NameText {
            objectName: "row_name"
            Layout.fillWidth: true
            Layout.fillHeight: true
            name: row.entry ? row.entry.name : ""
        }
        Text {
            objectName: "row_kind"
            Layout.preferredWidth: 100
            Layout.minimumWidth: 100
            Layout.maximumWidth: 100
            Layout.fillHeight: true
            text: row.entry ? row.entry.kind_label : ""
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Corvane.Palette.muted
            clip: true
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
        }
    }

    // Clicks are counted from press and release: MouseArea reports the double click on the
    // second press and then drops that second click, but this row must report both clicks and
    // then the double click, in that order, on the release.
    MouseArea {
        id: pointer
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        property bool second_of_pair: false

        onPressed: second_of_pair = false
        onDoubleClicked: second_of_pair = true
        onReleased: mouse => {
            // Locals first: entering a folder replaces the model under this delegate.
            const i = row.index
            const is_dir = !!(row.entry && row.entry.is_dir)
            const double_click = second_of_pair
            second_of_pair = false
            const inside = mouse.x >= 0 && mouse.y >= 0 && mouse.x < width && mouse.y < height
            if (!inside)
                return
            row.clicked(i, is_dir)
            if (double_click)
                row.double_clicked(i)
        }
        onCanceled: second_of_pair = false
    }
}
