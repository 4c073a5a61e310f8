import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Corvane as Corvane

// Strip above every screen: the window title, the scheme toggle and the information button.
Rectangle {
    id: bar

    signal show_info()

    implicitHeight: 56
    // The row and its padding of 16 on each side.
    implicitWidth: row.implicitWidth + 32
    Layout.minimumWidth: row.implicitWidth + 32
    color: Corvane.Palette.surface

    Rectangle {
        objectName: "bottom_line"
        x: 0
        y: 55
        width: bar.width
        height: 1
        color: Corvane.Palette.border
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Text {
            objectName: "title"
            text: "Chiffrement de fichiers"
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            verticalAlignment: Text.AlignVCenter
            Layout.preferredHeight: 24
            Layout.alignment: Qt.AlignLeft | Qt.AlignTop
        }

        // Filler giving the space-between placement.
        Item { Layout.fillWidth: true; Layout.preferredHeight: 24 }

        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight | Qt.AlignTop
            Layout.preferredHeight: 24

            Rectangle {
                id: theme_button
                objectName: "theme_button"
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Layout.alignment: Qt.AlignTop
                radius: 16
                color: theme_area.containsMouse ? Corvane.Palette.surface : "transparent"

                Shape {
                    objectName: "theme_ring"
                    x: 6
                    y: 6
                    width: 20
                    height: 20
                    ShapePath {
                        scale: Qt.size(20 / 24, 20 / 24)
                        fillColor: "transparent"
                        strokeColor: Corvane.Palette.foreground
                        strokeWidth: 2
                        PathSvg { path: "M 12 3 A 9 9 0 0 0 3 12 A 9 9 0 0 0 12 21 A 9 9 0 0 0 21 12 A 9 9 0 0 0 12 3 Z" }
                    }
                }
                Shape {
                    objectName: "theme_half"
                    x: 6
                    y: 6
                    width: 20
                    height: 20
                    ShapePath {
                        scale: Qt.size(20 / 24, 20 / 24)
                        fillColor: Corvane.Palette.foreground
                        strokeColor: "transparent"
                        strokeWidth: 0
                        PathSvg {
                            path: Corvane.Palette.dark ? "M 12 3 A 9 9 0 0 1 12 21 Z" : "M 12 3 A 9 9 0 0 0 12 21 Z"
                        }
                    }
                }
                MouseArea {
                    id: theme_area
                    objectName: "theme_area"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: Corvane.Palette.dark = !Corvane.Palette.dark
                }
            }

            Rectangle {
                objectName: "info_button"
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Layout.alignment: Qt.AlignTop
                radius: 16
                color: info_area.containsMouse ? Corvane.Palette.surface : "transparent"

                Rectangle {
                    objectName: "info_disc"
                    x: 6
                    y: 6
                    width: 20
                    height: 20
                    radius: 10
                    color: Corvane.Palette.foreground

                    Text {
                        objectName: "info_letter"
                        text: "i"
                        font.pixelSize: 14
                        font.weight: Font.ExtraBold
                        color: Corvane.Palette.background
                        x: (parent.width - width) / 2
                        y: (parent.height - height) / 2
                    }
                }
                MouseArea {
                    id: info_area
                    objectName: "info_area"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: bar.show_info()
                }
            }
        }
    }
}
