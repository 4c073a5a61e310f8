import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// Information screen: engine version, the toolkit's about badge, and two tabs: the
// component licences (list or full texts) and the application's own licence.
Item {
    id: screen

    property string core_version: ""
    property string app_license: ""
    // List models from App (plain arrays work too): LibraryLicense rows and licence paragraphs.
    property var licenses: []
    property var license_texts: []

    // Private: which panel fills the slot below the tabs. Fresh on every visit.
    property int active_tab: 0
    property bool show_full_texts: false

    signal back()

    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.Layout.minimumHeight + 64

    // Ids of this file reached from inside a Component, which Qt 6.4's linter flags.
    // qmllint disable unqualified
    component Tab: Rectangle {
        id: tab
        required property int index
        required property string label
        readonly property bool selected: screen.active_tab === index
        readonly property real natural_width: caption.implicitWidth

        height: 32
        radius: 6
        border.width: 1
        border.color: Corvane.Palette.border
        color: selected ? Corvane.Palette.accent : Corvane.Palette.surface

        Text {
            id: caption
            x: Math.round((tab.width - width) / 2)
            y: Math.round((tab.height - height) / 2)
            text: tab.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: tab.selected ? Corvane.Palette.on_accent : Corvane.Palette.foreground
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onClicked: screen.active_tab = tab.index
        }
    }
    // qmllint enable unqualified

    Rectangle {
        anchors.fill: parent
        color: Corvane.Palette.background
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 32
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0
            Text {
                Layout.fillHeight: true
                text: "Informations"
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Corvane.Palette.foreground
                verticalAlignment: Text.AlignVCenter
            }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "backButton"
                Layout.fillHeight: true
                text: "Retour"
                onClicked: screen.back()
            }
        }

        Text {
            objectName: "engineLine"
            visible: screen.core_version !== ""
            text: "Moteur cryptographique (corvane_core) v" + screen.core_version
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Corvane.Palette.muted
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0
            Rectangle {
                objectName: "badgeBox"
                Layout.preferredWidth: 170
                Layout.minimumWidth: 170
                Layout.maximumWidth: 170
                Layout.preferredHeight: 96
                Layout.minimumHeight: 96
                Layout.maximumHeight: 96
                color: Corvane.Palette.logo_card
                border.width: 1
                border.color: Corvane.Palette.border
                radius: 10
                ToolkitBadge {
                    x: 6
                    y: 4
                    width: 158
                    height: 88
                }
            }
            Item { Layout.fillWidth: true }
        }

        Item {
            id: tabs
            objectName: "tabRow"
            Layout.fillWidth: true
            Layout.minimumHeight: 32
            Layout.maximumHeight: 32
            Layout.preferredHeight: 32
            implicitWidth: tab0.natural_width + 8 + tab1.natural_width

            // Each tab starts at its label's width; what remains is shared equally.
            readonly property real spare: (width - 8 - tab0.natural_width - tab1.natural_width) / 2

            Tab {
                id: tab0
                objectName: "tab0"
                index: 0
                label: "Licences"
                x: 0
                width: Math.max(0, natural_width + tabs.spare)
            }
            Tab {
                id: tab1
                objectName: "tab1"
                index: 1
                label: "Licence de l'application"
                x: tab0.width + 8
                width: Math.max(0, natural_width + tabs.spare)
            }
        }

        Loader {
            id: slot
            objectName: "panelSlot"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Each of the three panels has min_height; the Loader's item is typed QObject.
            Layout.minimumHeight: item ? item.min_height : 0 // qmllint disable type
            sourceComponent: screen.active_tab === 1 ? appPanel
                             : screen.show_full_texts ? textsPanel : listPanel
        }
    }

    // qmllint disable unqualified
    Component {
        id: listPanel
        LicenseListPanel { objectName: "licenseListPanel"; info: screen }
    }
    Component {
        id: textsPanel
        LicenseTextsPanel { objectName: "licenseTextsPanel"; info: screen }
    }
    Component {
        id: appPanel
        AppLicensePanel { objectName: "appLicensePanel"; info: screen }
    }
    // qmllint enable unqualified
}
