import QtQuick
import QtQuick.Layouts
import Corvane as Corvane

// One segment of a browser's breadcrumb bar: a clickable label, then "›" unless it is the last.
RowLayout {
    id: crumb

    // The BreadcrumbSegment shown ({ path, label }) and its row in the panel's breadcrumb model.
    property var segment: null
    required property int index
    // Row count of the panel's breadcrumb model; only the count decides the separator.
    property int count: 0
    // A click on the label: go to this segment's path.
    signal navigate(string path)

    spacing: 4

    Text {
        id: label
        objectName: "crumb_label"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        Layout.preferredWidth: Math.ceil(implicitWidth)
        text: crumb.segment ? crumb.segment.label : ""
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: Corvane.Palette.accent
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignLeft

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onClicked: {
                crumb.navigate(crumb.segment ? String(crumb.segment.path) : "")
            }
        }
    }

    Loader {
        id: separator
        objectName: "crumb_separator"
        active: crumb.index < crumb.count - 1
        visible: active
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: item ? Math.ceil((item as Text).implicitWidth) : 0
        Layout.preferredWidth: Layout.minimumWidth
        sourceComponent: Text {
            text: "›"
            color: Corvane.Palette.muted
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignLeft
        }
    }
}
