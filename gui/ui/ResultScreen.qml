// Result screen: a card with the outcome's title (coloured by success) and an
// optional detail, and the button back to the home screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

Rectangle {
    id: screen

    // Inputs, bound one way by the root window.
    property bool success: true
    property string title: ""
    property string detail: ""

    signal new_operation()

    color: Corvane.Palette.background
    // The column and its padding, for the root window's layout.
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.implicitHeight + 64

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        spacing: 20

        Rectangle {
            id: card
            objectName: "card"
            Layout.fillWidth: true
            Layout.preferredHeight: 180
            Layout.minimumHeight: 180
            Layout.maximumHeight: 180
            color: Corvane.Palette.surface
            border.width: 1
            border.color: Corvane.Palette.border
            radius: 10
            // The card never grows: a long detail scrolls inside it, and nothing of
            // the card is drawn outside it.
            clip: true

            ColumnLayout {
                id: card_column
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                spacing: 10

                // Paths without spaces must not overflow: Wrap breaks inside words when it has to.
                Text {
                    id: title_text
                    objectName: "title_text"
                    Layout.fillWidth: true
                    text: (screen.success ? "\u2705  " : "\u274C  ") + screen.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 16
                    color: screen.success ? Corvane.Palette.success : Corvane.Palette.danger
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                // The detail takes what the card's inner height of 132 leaves under the
                // title; beyond that it scrolls (wheel, drag, or the keys once Tab has
                // reached it). Its scroll bar and focus ring lie in the card's padding.
                Item {
                    objectName: "detail_area"
                    visible: screen.detail !== ""
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(detail_text.implicitHeight,
                                                     Math.max(0, 180 - 48 - title_text.height - card_column.spacing))

                    Flickable {
                        id: detail_view
                        objectName: "detail_view"
                        anchors.fill: parent
                        clip: true
                        contentWidth: width
                        contentHeight: detail_text.implicitHeight
                        boundsBehavior: Flickable.StopAtBounds
                        readonly property bool overflowing: contentHeight > height + 0.5
                        activeFocusOnTab: overflowing

                        function scroll_by(dy) {
                            contentY = Math.max(0, Math.min(contentHeight - height, contentY + dy))
                        }
                        Keys.onPressed: (event) => {
                            switch (event.key) {
                            case Qt.Key_Up: scroll_by(-20); break
                            case Qt.Key_Down: scroll_by(20); break
                            case Qt.Key_PageUp: scroll_by(-height); break
                            case Qt.Key_PageDown: scroll_by(height); break
                            case Qt.Key_Home: scroll_by(-contentHeight); break
                            case Qt.Key_End: scroll_by(contentHeight); break
                            default: return
                            }
                            event.accepted = true
                        }

                        ScrollBar.vertical: ScrollBar {
                            objectName: "detail_bar"
                            parent: detail_view.parent
                            anchors.top: detail_view.top
                            anchors.bottom: detail_view.bottom
                            anchors.left: detail_view.right
                            anchors.leftMargin: 6
                            policy: detail_view.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                        }

                        Text {
                            id: detail_text
                            objectName: "detail_text"
                            width: detail_view.width
                            visible: screen.detail !== ""
                            text: screen.detail
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            font.pixelSize: 13
                            color: Corvane.Palette.muted
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }

                    // Shown while the keys scroll the detail.
                    Rectangle {
                        objectName: "detail_focus_ring"
                        anchors.fill: parent
                        anchors.margins: -4
                        visible: detail_view.activeFocus
                        color: "transparent"
                        radius: 3
                        border.width: 2
                        border.color: Corvane.Palette.accent
                    }
                }
            }
        }

        PushButton {
            objectName: "new_operation_button"
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            text: "Nouvelle opération"
            highlighted: true
            onClicked: screen.new_operation()
        }
    }
}
