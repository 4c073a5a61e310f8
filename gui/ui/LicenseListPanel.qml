import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// Tab "Licences", component list: how many components, one card for each, and the
// way to their full licence texts.
Item {
    id: panel

    // The information screen whose `licenses` is shown and whose `show_full_texts` is set.
    // var, not InfoScreen: InfoScreen creates this panel, and the two types may not depend on each other.
    property var info: null

    // Row count of the model: list models report `count`, plain arrays `length`.
    readonly property int row_count: {
        const m = info ? info.licenses : null
        if (!m)
            return 0
        return m.count !== undefined ? m.count : (m.length !== undefined ? m.length : 0)
    }

    // What the screen's column must leave for this panel: the texts above the list and its 50 px.
    readonly property real min_height: column.Layout.minimumHeight

    clip: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "countHeader"
            Layout.fillWidth: true
            text: "Composants tiers utilisés par cette application et leur licence respective ("
                  + panel.row_count + " composants, liste générée automatiquement à la compilation)."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: Corvane.Palette.muted
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0
            PushButton {
                objectName: "fullTextsButton"
                text: "Textes complets des licences"
                onClicked: if (panel.info) panel.info.show_full_texts = true
            }
            Item { Layout.fillWidth: true }
        }

        ListView {
            id: list
            objectName: "componentList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: panel.info ? panel.info.licenses : []
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: LicenseRow {
                required property var model
                // C++ and QML list models give the roles; a plain array gives objects.
                readonly property var record: (typeof model.modelData === "object" && model.modelData !== null)
                                              ? model.modelData : model
                width: ListView.view.width
                name_version: record.name_version ?? ""
                license: record.license ?? ""
                note: record.note ?? ""
            }
        }
    }
}
