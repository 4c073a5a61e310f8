import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// One entry of the selection: icon, name, size and the remove cross.
Item {
    id: row

    property string name: ""
    property string size_label: ""
    property bool is_dir: false
    property int row_index: -1

    signal remove_clicked(int row)

    implicitHeight: 28
    height: 28

    RowLayout {
        anchors.fill: parent
        spacing: 8

        // Label, not Text: the icon keeps the toolkit's own text colour.
        Label {
            objectName: "icon"
            text: row.is_dir ? "📁" : "📄"
            verticalAlignment: Text.AlignVCenter
            Layout.preferredWidth: 18
            Layout.minimumWidth: 18
            Layout.maximumWidth: 18
            Layout.fillHeight: true
        }
        NameText {
            objectName: "name"
            name: row.name
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.fillHeight: true
        }
        Text {
            objectName: "size"
            text: row.size_label
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Corvane.Palette.muted
            verticalAlignment: Text.AlignVCenter
            Layout.fillHeight: true
        }
        Rectangle {
            objectName: "remove"
            Layout.preferredWidth: 22
            Layout.minimumWidth: 22
            Layout.maximumWidth: 22
            Layout.preferredHeight: 22
            Layout.minimumHeight: 22
            Layout.maximumHeight: 22
            Layout.alignment: Qt.AlignTop
            radius: 4
            color: "transparent"

            Text {
                anchors.centerIn: parent
                text: "✕"
                font.pixelSize: 13
                color: Corvane.Palette.danger
            }
            MouseArea {
                objectName: "remove_area"
                anchors.fill: parent
                // A row just removed from the model lingers until deleted, with index -1:
                // let its clicks reach the row that moved up under the pointer.
                enabled: row.row_index >= 0
                onClicked: row.remove_clicked(row.row_index)
            }
        }
    }
}
