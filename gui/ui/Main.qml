import QtQuick
import QtQuick.Window
import Corvane as Corvane

// Placeholder root window; replaced by the real one.
Window {
    width: 900
    height: 640
    visible: true
    color: Corvane.Palette.background
    title: "Chiffrement de fichiers"
}
