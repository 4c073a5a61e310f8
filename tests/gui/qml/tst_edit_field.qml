import QtQuick
import QtQuick.Controls
import QtTest
import Corvane

TestCase {
    id: test_case
    name: "EditField"
    width: 600
    height: 400
    when: windowShown
    visible: true

    Component {
        id: field_component
        EditField { x: 20; y: 20; width: 300 }
    }

    Component {
        id: spy_component
        SignalSpy {}
    }

    function make(props) {
        const field = createTemporaryObject(field_component, test_case, props || {})
        verify(field)
        return field
    }

    function spy_on(target, signal_name) {
        return createTemporaryObject(spy_component, test_case, { target: target, signalName: signal_name })
    }

    function type_text(field, s) {
        for (let i = 0; i < s.length; ++i)
            keyClick(s[i])
    }

    function edited_texts(spy) {
        const out = []
        for (let i = 0; i < spy.count; ++i)
            out.push(spy.signalArguments[i][0])
        return out
    }

    function icon(field, name) { return findChild(field, name) }

    function test_every_change_raises_edited_with_whole_text() {
        const field = make()
        const spy = spy_on(field, "edited")
        mouseClick(field)
        type_text(field, "abc")
        keyClick(Qt.Key_Backspace)
        keyClick(Qt.Key_Z, Qt.ControlModifier)          // undo the backspace
        field.text = "set"                                // a value from outside counts too
        compare(edited_texts(spy), ["a", "ab", "abc", "ab", "abc", "set"])
    }

    function test_clear_icon_empties_and_notifies() {
        const field = make()
        const spy = spy_on(field, "edited")
        const clear = icon(field, "clear_icon")
        verify(!clear.visible, "no clear icon on an empty field")
        mouseClick(field)
        type_text(field, "xy")
        verify(clear.visible)
        mouseClick(clear)
        compare(field.text, "")
        compare(spy.count, 3)
        compare(spy.signalArguments[2][0], "")
        verify(!clear.visible)
        field.readOnly = true
        field.text = "locked"
        verify(!clear.visible, "a read-only field offers no clear icon")
    }

    function test_password_mode_and_reveal_data() {
        return [
            { tag: "self-revealing", reveal_self: true, after_click: true },
            { tag: "host-driven", reveal_self: false, after_click: false },
        ]
    }

    function test_password_mode_and_reveal(row) {
        const field = make({ text: "secret", reveal_self: row.reveal_self })
        const reveal = icon(field, "reveal_icon")
        verify(!reveal.visible, "plain fields have no reveal icon")
        compare(field.echoMode, TextInput.Normal)
        field.password_mode = true
        verify(reveal.visible)
        compare(field.echoMode, TextInput.Password)
        verify(field.masked)
        // The eye is struck through exactly while the text is shown in clear; the slash
        // is switched by visibility, which every scene graph backend honours.
        const slash = icon(field, "reveal_slash")
        verify(!slash.visible)
        const spy = spy_on(field, "reveal_clicked")
        mouseClick(reveal)
        compare(spy.count, 1)
        compare(field.revealed, row.after_click)
        compare(slash.visible, row.after_click)
        compare(field.echoMode, row.after_click ? TextInput.Normal : TextInput.Password)
        field.revealed = !row.after_click
        compare(slash.visible, !row.after_click)
        compare(field.echoMode, row.after_click ? TextInput.Password : TextInput.Normal)
        compare(field.text, "secret")
    }

    function test_enter_raises_accepted_text() {
        const field = make({ text: "chemin" })
        const accepted = spy_on(field, "accepted_text")
        const edited = spy_on(field, "edited")
        mouseClick(field)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        compare(accepted.count, 2)
        compare(accepted.signalArguments[0][0], "chemin")
        compare(edited.count, 0)
        compare(field.text, "chemin")
    }

    // Context menu -------------------------------------------------------------

    readonly property var menu_names: ["menu_undo", "menu_redo", "menu_cut", "menu_copy", "menu_paste", "menu_delete", "menu_select_all"]

    function open_menu(field) {
        mouseClick(field, 10, field.height / 2, Qt.RightButton)
        const menu = findChild(field, "context_menu")
        tryCompare(menu, "opened", true)
        return menu
    }

    function close_menu(field) {
        const menu = findChild(field, "context_menu")
        menu.close()
        tryCompare(menu, "visible", false)
    }

    function enabled_states(field) {
        const out = {}
        for (const n of menu_names)
            out[n] = findChild(field, n).enabled
        return out
    }

    function put_on_clipboard(s) {
        const helper = make({ text: s })
        helper.selectAll()
        helper.copy()
        helper.destroy()
    }

    // Enabled states: [undo, redo, cut, copy, paste, delete, select all].
    function test_menu_enabled_states_data() {
        return [
            { tag: "empty", text: "", sel: [0, 0], expect: [false, false, false, false, true, false, false] },
            { tag: "text, no selection", text: "abc", sel: [1, 1], expect: [false, false, false, false, true, false, true] },
            { tag: "partial selection", text: "abcdef", sel: [1, 3], expect: [false, false, true, true, true, true, true] },
            { tag: "all selected", text: "abc", sel: [0, 3], expect: [false, false, true, true, true, true, false] },
            { tag: "masked, selection", text: "secret", sel: [0, 3], password: true, expect: [false, false, false, false, true, true, true] },
            { tag: "revealed, selection", text: "secret", sel: [0, 3], password: true, revealed: true, expect: [false, false, false, false, true, true, true] },
            { tag: "read-only, selection", text: "abc", sel: [0, 1], read_only: true, expect: [false, false, false, true, false, false, true] },
            { tag: "after typing", text: "", typed: "ab", sel: [2, 2], expect: [true, false, false, false, true, false, true] },
        ]
    }

    function test_menu_enabled_states(row) {
        put_on_clipboard("clip")
        const field = make({ text: row.text, password_mode: !!row.password, revealed: !!row.revealed, readOnly: !!row.read_only })
        if (row.typed) {
            mouseClick(field)
            type_text(field, row.typed)
        }
        field.select(row.sel[0], row.sel[1])
        open_menu(field)
        compare(field.selectionStart, row.sel[0], "the menu keeps the selection")
        compare(field.selectionEnd, row.sel[1])
        const states = enabled_states(field)
        for (let i = 0; i < menu_names.length; ++i)
            compare(states[menu_names[i]], row.expect[i], menu_names[i])
        close_menu(field)
    }

    function test_menu_labels_are_english() {
        const field = make()
        const labels = menu_names.map(n => findChild(field, n).text)
        compare(labels, ["Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"])
    }

    function trigger(field, name) {
        const item = findChild(field, name)
        verify(item.enabled, name + " enabled")
        mouseClick(item)
        tryCompare(findChild(field, "context_menu"), "visible", false)
    }

    // As a user selects: the cursor moves, which also closes the undo step.
    function select_range(field, from, to) {
        field.cursorPosition = from
        field.moveCursorSelection(to, TextInput.SelectCharacters)
    }

    function test_menu_actions_act_on_the_selection() {
        const field = make({ text: "hello world" })
        const spy = spy_on(field, "edited")
        mouseClick(field)

        select_range(field, 0, 5)
        open_menu(field); trigger(field, "menu_copy")
        compare(field.text, "hello world")

        select_range(field, 6, 11)
        open_menu(field); trigger(field, "menu_paste")
        compare(field.text, "hello hello")

        select_range(field, 5, 11)
        open_menu(field); trigger(field, "menu_cut")
        compare(field.text, "hello")

        select_range(field, 0, 2)
        open_menu(field); trigger(field, "menu_delete")
        compare(field.text, "llo")

        open_menu(field); trigger(field, "menu_undo")
        compare(field.text, "hello")
        open_menu(field); trigger(field, "menu_redo")
        compare(field.text, "llo")

        open_menu(field); trigger(field, "menu_select_all")
        compare(field.selectedText, "llo")
        verify(field.activeFocus, "focus back in the field after the menu")

        compare(edited_texts(spy), ["hello hello", "hello", "llo", "hello", "llo"])
    }

    // Neither masked nor revealed does a password leave the field: the copy and cut
    // shortcuts are refused, and a revealed one cannot be selected with the mouse, so
    // no selection reaches the primary selection (the offscreen platform has none to
    // look at: selectByMouse is what governs it; a test under X checks the selection).
    function test_password_never_reaches_clipboard_data() {
        return [
            { tag: "masked", revealed: false },
            { tag: "revealed", revealed: true },
        ]
    }

    function test_password_never_reaches_clipboard(row) {
        put_on_clipboard("marker")
        const field = make({ text: "s3cr3t", password_mode: true, revealed: row.revealed })
        mouseDrag(field, 10, field.height / 2, field.width / 2, 0)
        if (row.revealed) {
            verify(!field.selectByMouse)
            compare(field.selectedText, "", "no mouse selection of a revealed password")
        }
        field.selectAll()
        keyClick(Qt.Key_C, Qt.ControlModifier)
        keyClick(Qt.Key_Insert, Qt.ControlModifier)
        keyClick(Qt.Key_X, Qt.ControlModifier)
        keyClick(Qt.Key_Delete, Qt.ShiftModifier)
        compare(field.text, "s3cr3t", "cut refused")
        const probe = make()
        probe.paste()
        compare(probe.text, "marker")
    }

    function test_plain_and_masked_fields_select_by_mouse() {
        const plain = make({ text: "hello world" })
        mouseDrag(plain, 10, plain.height / 2, plain.width / 2, 0)
        verify(plain.selectedText.length > 0, "a plain field selects by mouse")
        const masked = make({ text: "s3cr3t", password_mode: true })
        verify(masked.selectByMouse)
        masked.revealed = true
        verify(!masked.selectByMouse)
        masked.revealed = false
        verify(masked.selectByMouse)
    }

    function test_keyboard_opens_menu() {
        const field = make({ text: "abc" })
        mouseClick(field)
        keyClick(Qt.Key_F10, Qt.ShiftModifier)
        tryCompare(findChild(field, "context_menu"), "opened", true)
        close_menu(field)
    }
}
