import QtQuick
import Corvane as Corvane

// Information screen: engine version, component licences, application licence.
Item {
    id: screen

    property string core_version: ""
    property string app_license: ""
    // List models (or plain arrays in tests): LibraryLicense rows and licence paragraphs.
    property var licenses: []
    property var license_texts: []

    signal back()

    Rectangle {
        anchors.fill: parent
        color: Corvane.Palette.background
    }
}
