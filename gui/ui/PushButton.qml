// The program's push button: the toolkit's standard button, with a focus ring that
// shows while the button has keyboard focus (the style marks primary buttons the same
// whether focused or not), and Return or Enter activating it as Space does.
// The ring lies inside the button's own bounds, so a clipping parent never hides it.
import QtQuick
import QtQuick.Controls
import Corvane as Corvane

Button {
    id: control

    Keys.onReturnPressed: (event) => control._activate(event)
    Keys.onEnterPressed: (event) => control._activate(event)

    function _activate(event) {
        event.accepted = true
        // One activation per key press, not one per auto-repeat.
        if (!event.isAutoRepeat && control.enabled)
            control.clicked()
    }

    // An accent ring with a light line inside it, which parts it from the style's
    // own outline and fill.
    Rectangle {
        objectName: "focus_ring"
        anchors.fill: parent
        visible: control.visualFocus
        color: "transparent"
        radius: 3
        border.width: 2
        border.color: Corvane.Palette.accent

        Rectangle {
            anchors.fill: parent
            anchors.margins: 2
            color: "transparent"
            radius: 2
            border.width: 1
            border.color: Corvane.Palette.on_accent
        }
    }
}
