import QtQuick
import Corvane as Corvane

// About badge of the GUI toolkit: its name, the version loaded at run time and its
// licence. Drawn on the badge box's white background in both colour schemes.
Item {
    id: badge
    implicitWidth: 158
    implicitHeight: 88

    Rectangle {
        id: logo
        x: 8
        y: 10
        width: 40
        height: 40
        radius: 8
        color: "#41CD52"
        Text {
            anchors.centerIn: parent
            text: Corvane.ToolkitInfo.name
            textFormat: Text.PlainText
            color: "#FFFFFF"
            font.pixelSize: 19
            font.weight: Font.Bold
            Accessible.ignored: true
        }
    }

    Column {
        x: logo.x + logo.width + 10
        y: 12
        width: badge.width - x - 6
        spacing: 0
        Text {
            width: parent.width
            text: "Conçu avec"
            textFormat: Text.PlainText
            color: "#4B5563"
            font.pixelSize: 11
            elide: Text.ElideRight
        }
        Text {
            objectName: "toolkitVersion"
            width: parent.width
            text: Corvane.ToolkitInfo.name + " " + Corvane.ToolkitInfo.version
            textFormat: Text.PlainText
            color: "#1A1A1F"
            font.pixelSize: 16
            font.weight: Font.Bold
            elide: Text.ElideRight
        }
    }

    Text {
        x: 8
        y: 60
        width: badge.width - 16
        text: "Utilisé sous LGPL-3.0"
        textFormat: Text.PlainText
        color: "#4B5563"
        font.pixelSize: 10
        wrapMode: Text.WordWrap
    }
}
