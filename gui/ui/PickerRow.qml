import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

// One entry of the file picker: icon, name, type and size, tinted while ticked.
Rectangle {
    id: row

    // The FileEntry shown (model row: is_dir, name, kind_label, size_label, selected) and its index.
    property var entry: null
    required property int index
    // Every left release, inside the row or not, with the modifiers at that moment.
    signal released(int row, bool control, bool shift)
    // Raised by the release that ends a double click inside the row, before released.
    signal double_clicked(int row)

    readonly property bool ticked: !!(entry && entry.selected)

    height: 32
    implicitHeight: 32
    implicitWidth: cells.implicitWidth
    color: ticked ? Corvane.Palette.selection : "transparent"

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
        Text {
            objectName: "row_size"
            Layout.preferredWidth: 70
            Layout.minimumWidth: 70
            Layout.maximumWidth: 70
            Layout.fillHeight: true
            text: row.entry ? row.entry.size_label : ""
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Corvane.Palette.muted
            clip: true
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
        }
    }

    // Every left release reports the row and the modifiers at that moment; the release that
    // ends a double click reports the double click first. MouseArea flags the double click on
    // the second press, so the flag is carried to the release here.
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
            const control = (mouse.modifiers & Qt.ControlModifier) !== 0
            const shift = (mouse.modifiers & Qt.ShiftModifier) !== 0
            const inside = mouse.x >= 0 && mouse.y >= 0 && mouse.x < width && mouse.y < height
            const double_click = second_of_pair && inside
            second_of_pair = false
            if (double_click)
                row.double_clicked(i)
            row.released(i, control, shift)
        }
        onCanceled: second_of_pair = false
    }
}
