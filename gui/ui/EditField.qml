// EditField: the program's single-line text field, a TextField with the extras
// the stock Quick Controls field lacks.
//
// API (kept stable; other screens rely on it):
//   everything of TextField (text, placeholderText, readOnly, echoMode is driven, see below)
//   property bool password_mode: false  masked entry with a reveal icon
//   property bool revealed: false       in password mode: show the text in clear
//   property bool reveal_self: true     the reveal icon flips `revealed` itself; set it to
//                                       false when the host drives `revealed` (it then only
//                                       listens to reveal_clicked)
//   readonly property bool masked       the text is drawn masked right now
//   signal edited(string text)          every change of the text, whatever caused it
//                                       (typing, paste, cut, delete, undo, clear icon,
//                                       a new value from a binding), with the whole text
//   signal accepted_text(string text)   Enter / Return, with the whole text
//   signal reveal_clicked()             the reveal icon was clicked
//   function open_context_menu(x, y)    opens the context menu at a point of the field
//
// The clear icon (shown while there is text and the field is editable) empties the field,
// which raises edited(""). The context menu is the usual English one: Undo, Redo, Cut,
// Copy, Paste, Delete, Select All, each enabled only when it can act; in password mode Cut
// and Copy stay disabled, masked or revealed (the keyboard shortcuts are refused too), and a
// revealed text cannot be selected with the mouse, so no mouse selection reaches the X11
// primary selection: the reveal is for reading, not for copying.
// Neither icon takes keyboard focus: Tab goes from field to field.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes

TextField {
    id: field

    property bool password_mode: false
    property bool revealed: false
    property bool reveal_self: true
    readonly property bool masked: echoMode !== TextInput.Normal

    signal edited(string text)
    signal accepted_text(string text)
    signal reveal_clicked()

    echoMode: password_mode && !revealed ? TextInput.Password : TextInput.Normal
    // A masked text exports nothing (the text input refuses it); a revealed one would.
    selectByMouse: !password_mode || masked
    Layout.minimumWidth: 160
    Layout.minimumHeight: 32

    // Room for the icons on the right, whichever side the style put its padding on.
    readonly property int _icon_size: 22
    readonly property int _icon_count: (clear_icon.visible ? 1 : 0) + (reveal_icon.visible ? 1 : 0)
    rightPadding: 8 + _icon_count * (_icon_size + 2)

    onTextChanged: edited(text)
    onAccepted: accepted_text(text)

    // Menu key and Shift+F10 open the menu at the cursor, as in a desktop line edit.
    Keys.onMenuPressed: function (event) { open_at_cursor(); event.accepted = true }
    Keys.onPressed: function (event) {
        if (password_mode && (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut))) {
            event.accepted = true
            return
        }
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            open_at_cursor()
            event.accepted = true
        }
    }

    function open_at_cursor() {
        const r = cursorRectangle
        open_context_menu(r.x + leftPadding, r.y + r.height + topPadding)
    }

    // The menu takes the focus with the popup reason, which keeps the selection it acts on.
    function open_context_menu(x, y) {
        menu.popup(field, x, y)
    }

    // Right button only: the left button stays with the text field (cursor, selection).
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: function (mouse) {
            field.forceActiveFocus()
            field.open_context_menu(mouse.x, mouse.y)
        }
    }

    Row {
        id: icons
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        // Clear icon: a small cross.
        Item {
            id: clear_icon
            objectName: "clear_icon"
            width: field._icon_size
            height: field._icon_size
            visible: field.text.length > 0 && field.enabled && !field.readOnly
            Accessible.role: Accessible.Button
            Accessible.name: "Effacer"
            Accessible.onPressAction: field.clear()

            Shape {
                anchors.centerIn: parent
                width: 10
                height: 10
                opacity: clear_area.containsMouse ? 1.0 : 0.6
                ShapePath {
                    strokeColor: field.palette.text
                    strokeWidth: 1.6
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    startX: 0; startY: 0
                    PathLine { x: 10; y: 10 }
                    PathMove { x: 10; y: 0 }
                    PathLine { x: 0; y: 10 }
                }
            }
            MouseArea {
                id: clear_area
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.ArrowCursor
                onClicked: field.clear()
            }
        }

        // Reveal icon: an eye, struck through while the text is shown in clear.
        Item {
            id: reveal_icon
            objectName: "reveal_icon"
            width: field._icon_size
            height: field._icon_size
            visible: field.password_mode
            Accessible.role: Accessible.Button
            Accessible.name: field.revealed ? "Masquer le mot de passe" : "Afficher le mot de passe"
            Accessible.onPressAction: field._reveal_click()

            Shape {
                anchors.centerIn: parent
                width: 16
                height: 12
                opacity: reveal_area.containsMouse ? 1.0 : 0.6
                ShapePath {
                    strokeColor: field.palette.text
                    strokeWidth: 1.4
                    fillColor: "transparent"
                    startX: 0; startY: 6
                    PathQuad { x: 16; y: 6; controlX: 8; controlY: -2 }
                    PathQuad { x: 0; y: 6; controlX: 8; controlY: 14 }
                }
                ShapePath {
                    strokeColor: "transparent"
                    fillColor: field.palette.text
                    PathAngleArc { centerX: 8; centerY: 6; radiusX: 2.5; radiusY: 2.5; startAngle: 0; sweepAngle: 360 }
                }
            }
            // The slash is its own shape, switched by visibility: the OpenGL scene graph
            // does not redraw a path whose stroke colour turns from transparent to opaque.
            Shape {
                objectName: "reveal_slash"
                anchors.centerIn: parent
                width: 16
                height: 12
                visible: field.revealed
                opacity: reveal_area.containsMouse ? 1.0 : 0.6
                ShapePath {
                    strokeColor: field.palette.text
                    strokeWidth: 1.4
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    startX: 2; startY: 12
                    PathLine { x: 14; y: 0 }
                }
            }
            MouseArea {
                id: reveal_area
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.ArrowCursor
                onClicked: field._reveal_click()
            }
        }
    }

    function _reveal_click() {
        if (reveal_self)
            revealed = !revealed
        reveal_clicked()
    }

    function _menu_act(action) {
        action()
        forceActiveFocus()
    }

    Menu {
        id: menu
        objectName: "context_menu"
        onClosed: field.forceActiveFocus()

        MenuItem {
            objectName: "menu_undo"
            text: "Undo"
            enabled: !field.readOnly && field.canUndo
            onTriggered: field._menu_act(field.undo)
        }
        MenuItem {
            objectName: "menu_redo"
            text: "Redo"
            enabled: !field.readOnly && field.canRedo
            onTriggered: field._menu_act(field.redo)
        }
        MenuSeparator {}
        MenuItem {
            objectName: "menu_cut"
            text: "Cut"
            enabled: !field.readOnly && !field.password_mode && field.selectedText.length > 0
            onTriggered: field._menu_act(field.cut)
        }
        MenuItem {
            objectName: "menu_copy"
            text: "Copy"
            enabled: !field.password_mode && field.selectedText.length > 0
            onTriggered: field._menu_act(field.copy)
        }
        MenuItem {
            objectName: "menu_paste"
            text: "Paste"
            enabled: !field.readOnly && field.canPaste
            onTriggered: field._menu_act(field.paste)
        }
        MenuItem {
            objectName: "menu_delete"
            text: "Delete"
            enabled: !field.readOnly && field.selectedText.length > 0
            onTriggered: field._menu_act(function () { field.remove(field.selectionStart, field.selectionEnd) })
        }
        MenuSeparator {}
        MenuItem {
            objectName: "menu_select_all"
            text: "Select All"
            enabled: field.text.length > 0 && field.selectedText.length < field.text.length
            onTriggered: field._menu_act(field.selectAll)
        }
    }
}
