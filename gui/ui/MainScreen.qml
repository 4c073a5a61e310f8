import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

// Home screen: the two mode cards, the current selection and the drop zone.
Rectangle {
    id: screen

    property var selected_items: null
    readonly property bool has_selection: selected_items !== null && selected_items !== undefined
                                          && selected_items.count > 0

    signal browse()
    signal choose_encrypt()
    signal choose_decrypt()
    signal remove_selected_item(int row)

    color: Corvane.Palette.background
    readonly property real content_min_width: Math.max(title.implicitWidth, cards.min_width,
                                                       selection_loader.item ? selection_loader.item.Layout.minimumWidth : 0, drop_zone.min_width)

    // The rows other than the selection panel, with the gaps between them: they keep
    // their heights whatever the screen's height.
    readonly property real fixed_rows_height: title.implicitHeight + 24 + 96 + 24 + drop_zone.Layout.preferredHeight
    readonly property real panel_gap: has_selection ? 24 : 0
    readonly property real panel_full_height: selection_loader.item ? selection_loader.item.Layout.maximumHeight : 0
    readonly property real panel_least_height: selection_loader.item ? selection_loader.item.Layout.minimumHeight : 0
    // The panel is 150 high while the screen holds every row at its preferred height;
    // a lower screen (a 600-pixel-high display) takes the difference from its list.
    readonly property real panel_height: Math.max(panel_least_height,
                                                  Math.min(panel_full_height, height - 64 - fixed_rows_height - panel_gap))

    implicitWidth: content_min_width + 64
    implicitHeight: fixed_rows_height + panel_gap + panel_full_height + 64
    Layout.minimumWidth: content_min_width + 64
    Layout.minimumHeight: fixed_rows_height + panel_gap + panel_least_height + 64
    Layout.preferredHeight: implicitHeight

    // Mode card: two centred lines; a click anywhere on it raises clicked().
    component ModeCard: Rectangle {
        id: card
        property string heading: ""
        property string detail: ""
        signal clicked()
        // Room between the lines and the border, counted in the card's natural width so
        // that the lines stay clear of the border at the screen's minimum width.
        readonly property real side_padding: 12
        readonly property real natural_width: Math.max(heading_text.implicitWidth, detail_text.implicitWidth)
                                              + 2 * side_padding

        color: Corvane.Palette.surface
        border.width: 1
        border.color: Corvane.Palette.border
        radius: 10

        ColumnLayout {
            anchors.fill: parent
            anchors.leftMargin: card.side_padding
            anchors.rightMargin: card.side_padding
            spacing: 0
            Item { Layout.fillHeight: true }
            Text {
                id: heading_text
                objectName: "heading_text"
                text: card.heading
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Corvane.Palette.foreground
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Text {
                id: detail_text
                objectName: "detail_text"
                text: card.detail
                font.pixelSize: 12
                color: Corvane.Palette.muted
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Item { Layout.fillHeight: true }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: card.clicked()
        }
    }

    ColumnLayout {
        id: content
        x: 32
        y: 32
        width: screen.width - 64
        spacing: 24
        // Rows keep their preferred heights and are packed from the top.

        Text {
            id: title
            objectName: "title"
            text: "Que souhaitez-vous faire ?"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            Layout.fillWidth: true
        }

        Item {
            id: cards
            objectName: "cards"
            readonly property real min_width: encrypt_card.natural_width + 16 + decrypt_card.natural_width
            // Each card starts from its natural width; the rest is shared equally.
            readonly property real extra: Math.max(0, (width - min_width) / 2)
            Layout.fillWidth: true
            Layout.preferredHeight: 96

            ModeCard {
                id: encrypt_card
                objectName: "encrypt_card"
                x: 0
                width: natural_width + cards.extra
                height: 96
                heading: "🔒  Chiffrer"
                detail: "Protéger des fichiers ou dossiers"
                onClicked: screen.choose_encrypt()
            }
            ModeCard {
                id: decrypt_card
                objectName: "decrypt_card"
                x: encrypt_card.width + 16
                width: natural_width + cards.extra
                height: 96
                heading: "🔓  Déchiffrer"
                detail: "Restituer une archive .enc"
                onClicked: screen.choose_decrypt()
            }
        }

        Loader {
            id: selection_loader
            objectName: "selection_loader"
            active: screen.has_selection
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: screen.panel_height
            sourceComponent: Component {
                SelectionPanel {
                    objectName: "selection_panel"
                    selected_items: screen.selected_items // qmllint disable unqualified
                    onRemove_selected_item: (row) => screen.remove_selected_item(row)
                }
            }
        }

        Rectangle {
            id: drop_zone
            objectName: "drop_zone"
            readonly property real min_width: Math.max(arrow.implicitWidth, invitation.implicitWidth,
                                                       separator.implicitWidth, 160)
            color: Corvane.Palette.surface
            border.width: 2
            border.color: Corvane.Palette.border
            radius: 10
            Layout.fillWidth: true
            Layout.preferredHeight: drop_column.implicitHeight

            // Centred as a block; the zone is exactly as high as this column while rows fit.
            ColumnLayout {
                id: drop_column
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Text {
                    id: arrow
                    text: "⬇"
                    font.pixelSize: 28
                    color: Corvane.Palette.muted
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Text {
                    id: invitation
                    text: "Glissez vos fichiers ou dossiers ici"
                    font.pixelSize: 14
                    color: Corvane.Palette.foreground
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Text {
                    id: separator
                    text: "ou"
                    font.pixelSize: 12
                    color: Corvane.Palette.muted
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                PushButton {
                    objectName: "browse_button"
                    text: "Parcourir…"
                    Layout.preferredWidth: 160
                    Layout.alignment: Qt.AlignLeft
                    onClicked: screen.browse()
                }
            }
        }
    }
}
