import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// Tab "Licences", full texts: every licence paragraph in one scrolling list, and the
// way back to the component list.
Item {
    id: panel

    // The information screen whose `license_texts` is shown and whose `show_full_texts` is cleared.
    // var, not InfoScreen: InfoScreen creates this panel, and the two types may not depend on each other.
    property var info: null

    // What the screen's column must leave for this panel: the texts above the list and its 50 px.
    readonly property real min_height: column.Layout.minimumHeight

    clip: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0
            PushButton {
                objectName: "componentListButton"
                text: "← Liste des composants"
                onClicked: if (panel.info) panel.info.show_full_texts = false
            }
            Item { Layout.fillWidth: true }
        }

        ListView {
            id: list
            objectName: "licenceTextList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: panel.info ? panel.info.license_texts : []
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: LicenseTextRow {
                required property var model
                width: ListView.view.width
                // One-role models and plain arrays give modelData; QML list models the role.
                text: model.modelData ?? model.text ?? model.display ?? ""
            }
        }
    }
}
