import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Corvane
import Corvane as Corvane

TestCase {
    id: test_case
    name: "PasswordScreen"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component {
        id: screen_component
        PasswordScreen { width: 900; height: 584 }
    }

    Component {
        id: spy_component
        SignalSpy {}
    }

    function cleanup() { Corvane.Palette.dark = false }

    function make(props) {
        const screen = createTemporaryObject(screen_component, test_case, props || {})
        verify(screen)
        waitForItemPolished(screen)
        return screen
    }

    function spy_on(target, signal_name) {
        return createTemporaryObject(spy_component, test_case, { target: target, signalName: signal_name })
    }

    function part(screen, name) {
        const item = findChild(screen, name)
        verify(item, name)
        return item
    }

    function args_of(spy) {
        const out = []
        for (let i = 0; i < spy.count; ++i)
            out.push(spy.signalArguments[i][0])
        return out
    }

    function type_into(field, s) {
        mouseClick(field)
        for (let i = 0; i < s.length; ++i)
            keyClick(s[i])
    }

    function same_colour(a, b) { return Qt.colorEqual(a, b) }

    function test_typing_raises_whole_text_on_each_key_data() {
        return [
            { tag: "password", field: "password_field", signal_name: "password_edited", other: "confirm_edited" },
            { tag: "confirmation", field: "confirm_field", signal_name: "confirm_edited", other: "password_edited" },
        ]
    }

    function test_typing_raises_whole_text_on_each_key(row) {
        const screen = make()
        const spy = spy_on(screen, row.signal_name)
        const other = spy_on(screen, row.other)
        const field = part(screen, row.field)
        type_into(field, "mdp!")
        keyClick(Qt.Key_Backspace)
        mouseClick(findChild(field, "clear_icon"))
        compare(args_of(spy), ["m", "md", "mdp", "mdp!", "mdp", ""])
        compare(other.count, 0)
    }

    function test_fields_start_empty_masked_and_unfocused() {
        const screen = make()
        for (const name of ["password_field", "confirm_field"]) {
            const field = part(screen, name)
            compare(field.text, "")
            compare(field.echoMode, TextInput.Password, name)
            verify(!field.activeFocus, name)
        }
        compare(part(screen, "reveal_button").text, "Afficher")
    }

    function test_reveal_and_mask_switch_both_fields() {
        const screen = make()
        const pw = part(screen, "password_field")
        const confirm = part(screen, "confirm_field")
        const button = part(screen, "reveal_button")
        const edited = spy_on(screen, "password_edited")
        pw.text = "abc"
        confirm.text = "abd"
        edited.clear()

        mouseClick(button)
        compare(button.text, "Masquer")
        compare(pw.echoMode, TextInput.Normal)
        compare(confirm.echoMode, TextInput.Normal)

        mouseClick(button)
        compare(button.text, "Afficher")
        compare(pw.echoMode, TextInput.Password)
        compare(confirm.echoMode, TextInput.Password)

        // The eye icon inside a field drives the same switch.
        mouseClick(findChild(confirm, "reveal_icon"))
        compare(button.text, "Masquer")
        compare(pw.echoMode, TextInput.Normal)
        mouseClick(findChild(pw, "reveal_icon"))
        compare(button.text, "Afficher")
        compare(confirm.echoMode, TextInput.Password)

        compare(pw.text, "abc")
        compare(confirm.text, "abd")
        compare(edited.count, 0)
    }

    function test_continue_follows_acceptable_in_both_modes_data() {
        return [
            { tag: "encrypt, refused", encrypt: true, acceptable: false },
            { tag: "encrypt, accepted", encrypt: true, acceptable: true },
            { tag: "decrypt, refused", encrypt: false, acceptable: false },
            { tag: "decrypt, accepted", encrypt: false, acceptable: true },
        ]
    }

    function test_continue_follows_acceptable_in_both_modes(row) {
        const screen = make({ is_encrypt_mode: row.encrypt, acceptable: row.acceptable })
        const proceed = spy_on(screen, "proceed")
        const back = spy_on(screen, "back")
        const button = part(screen, "proceed_button")
        compare(button.text, "Continuer")
        compare(button.enabled, row.acceptable)
        mouseClick(button)
        compare(proceed.count, row.acceptable ? 1 : 0)
        mouseClick(part(screen, "back_button"))
        compare(back.count, 1)
        compare(proceed.count, row.acceptable ? 1 : 0)
        screen.acceptable = !row.acceptable
        compare(button.enabled, !row.acceptable)
    }

    function test_enter_does_nothing() {
        const screen = make({ acceptable: true })
        const proceed = spy_on(screen, "proceed")
        const back = spy_on(screen, "back")
        const edited = spy_on(screen, "password_edited")
        for (const name of ["password_field", "confirm_field"]) {
            type_into(part(screen, name), "x")
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(part(screen, name).text, "x")
        }
        compare(proceed.count, 0)
        compare(back.count, 0)
        compare(edited.count, 1)
    }

    // Which card elements exist, by mode and inputs.
    function test_card_elements_data() {
        return [
            { tag: "decrypt", props: { is_encrypt_mode: false, warning: "w", confirm_has_content: true },
              title: "Saisissez le mot de passe", placeholder: "Mot de passe de l'archive",
              shown: [] },
            { tag: "encrypt, fresh", props: { is_encrypt_mode: true },
              title: "Choisissez un mot de passe", placeholder: "Au moins 12 caractères",
              shown: ["strength_meter", "strength_label", "checklist", "confirm_label", "confirm_field"] },
            { tag: "encrypt, warning", props: { is_encrypt_mode: true, warning: "This is a top-10 common password." },
              title: "Choisissez un mot de passe", placeholder: "Au moins 12 caractères",
              shown: ["strength_meter", "strength_label", "strength_warning", "checklist", "confirm_label", "confirm_field"] },
            { tag: "decrypt, validation error", props: { is_encrypt_mode: false, validation_error: "erreur" },
              title: "Saisissez le mot de passe", placeholder: "Mot de passe de l'archive",
              shown: ["validation_error"] },
            { tag: "encrypt, validation error", props: { is_encrypt_mode: true, validation_error: "erreur" },
              title: "Choisissez un mot de passe", placeholder: "Au moins 12 caractères",
              shown: ["strength_meter", "strength_label", "checklist", "confirm_label", "confirm_field", "validation_error"] },
        ]
    }

    function test_card_elements(row) {
        const screen = make(row.props)
        compare(part(screen, "title").text, row.title)
        compare(part(screen, "password_field").placeholderText, row.placeholder)
        const optional = ["strength_meter", "strength_label", "strength_warning", "checklist",
                          "confirm_label", "confirm_field", "mismatch_line", "validation_error"]
        for (const name of optional)
            compare(part(screen, name).visible, row.shown.indexOf(name) >= 0, name)
        // Shown elements are stacked in order, 14 apart, validation error last.
        let previous = part(screen, "password_field").parent
        for (const name of row.shown) {
            const item = part(screen, name)
            compare(item.y, previous.y + previous.height + 14, name + " position")
            previous = item
        }
        const card = part(screen, "card")
        compare(card.height, previous.y + previous.height + 20 + 20, "card as high as its content")
    }

    function test_texts_of_the_strength_display_data() {
        return [
            { tag: "no assessment yet", props: {}, label: " ",
              checklist: "\u2717 Longueur minimale (12 caractères)\n\u2717 Score de robustesse suffisant" },
            { tag: "length only", props: { meets_length: true, score_label: "moyen" }, label: "Robustesse : moyen",
              checklist: "\u2713 Longueur minimale (12 caractères)\n\u2717 Score de robustesse suffisant" },
            { tag: "score only", props: { meets_score: true, score_label: "fort" }, label: "Robustesse : fort",
              checklist: "\u2717 Longueur minimale (12 caractères)\n\u2713 Score de robustesse suffisant" },
            { tag: "both", props: { meets_length: true, meets_score: true, score_label: "très fort" }, label: "Robustesse : très fort",
              checklist: "\u2713 Longueur minimale (12 caractères)\n\u2713 Score de robustesse suffisant" },
        ]
    }

    function test_texts_of_the_strength_display(row) {
        const screen = make(row.props)
        const label = part(screen, "strength_label")
        const checklist = part(screen, "checklist")
        compare(label.text, row.label)
        verify(label.height > 0, "an empty label keeps a line's height")
        compare(checklist.text, row.checklist)
        compare(checklist.lineCount, 2)
        verify(same_colour(checklist.color, Corvane.Palette.muted))
        verify(same_colour(label.color, Corvane.Palette.muted))
    }

    function test_warning_line() {
        const long_warning = "This is similar to a commonly used password and adding more words that are less common would help a great deal here, as would avoiding sequences, repeated characters and dates that are easy to guess."
        const screen = make({ warning: long_warning })
        const warning = part(screen, "strength_warning")
        compare(warning.text, "\u26A0 " + long_warning)
        verify(same_colour(warning.color, Corvane.Palette.danger))
        compare(warning.width, 796)
        verify(warning.lineCount >= 2, "a long warning wraps inside the card")
        const checklist = part(screen, "checklist")
        compare(checklist.y, warning.y + warning.height + 14)
    }

    function test_mismatch_line_data() {
        return [
            { tag: "nothing typed", has_content: false, match: false, shown: false },
            { tag: "differs", has_content: true, match: false, shown: true },
            { tag: "equal", has_content: true, match: true, shown: false },
            { tag: "emptied", has_content: false, match: true, shown: false },
        ]
    }

    function test_mismatch_line(row) {
        const screen = make({ confirm_has_content: row.has_content, match_ok: row.match })
        const line = part(screen, "mismatch_line")
        compare(line.visible, row.shown)
        compare(line.text, "\u2717 Les deux saisies ne correspondent pas")
        verify(same_colour(line.color, Corvane.Palette.danger))
        screen.is_encrypt_mode = false
        verify(!line.visible, "never in decrypt mode")
    }

    // Meter at window width 900: the track is 796 wide.
    function test_meter_width_and_colour_by_score_data() {
        return [
            { tag: "score 0", score: 0, meets: false, width: 0, x: 398 },
            { tag: "score 1", score: 1, meets: false, width: 199, x: 298.5 },
            { tag: "score 2", score: 2, meets: false, width: 398, x: 199 },
            { tag: "score 3", score: 3, meets: true, width: 597, x: 99.5 },
            { tag: "score 4", score: 4, meets: true, width: 796, x: 0 },
            { tag: "score 2, rule met", score: 2, meets: true, width: 398, x: 199 },
            { tag: "score 3, rule not met", score: 3, meets: false, width: 597, x: 99.5 },
        ]
    }

    function test_meter_width_and_colour_by_score(row) {
        const screen = make({ score: row.score, meets_score: row.meets })
        const meter = part(screen, "strength_meter")
        const fill = findChild(meter, "fill")
        compare(meter.width, 796)
        compare(meter.height, 6)
        compare(fill.width, row.width)
        compare(fill.x, row.x)
        compare(fill.height, 6)
        verify(same_colour(fill.color, row.meets ? Corvane.Palette.success : Corvane.Palette.danger))
        verify(same_colour(meter.color, Corvane.Palette.border))
        Corvane.Palette.dark = true
        verify(same_colour(fill.color, row.meets ? "#34d399" : "#f87171"), "dark fill")
        verify(same_colour(meter.color, "#33353b"), "dark track")
    }

    function test_meter_follows_width() {
        const screen = make({ score: 2 })
        const meter = part(screen, "strength_meter")
        const fill = findChild(meter, "fill")
        screen.width = 600
        waitForItemPolished(screen)
        compare(meter.width, 496)
        compare(fill.width, 248)
        compare(fill.x, 124)
    }

    function test_geometry_at_900() {
        const screen = make()
        compare(part(screen, "title").width, 836)
        compare(part(screen, "card").width, 836)
        compare(part(screen, "confirm_field").width, 796)
        compare(part(screen, "password_field").width, 698)
        const reveal = part(screen, "reveal_button")
        compare(reveal.width, 90)
        compare(reveal.height, part(screen, "password_field").height)
        // Buttons at the right end of the bottom row.
        const proceed = part(screen, "proceed_button")
        const back = part(screen, "back_button")
        compare(proceed.mapToItem(screen, proceed.width, 0).x, 868)
        compare(back.mapToItem(screen, back.width, 0).x, proceed.mapToItem(screen, 0, 0).x - 12)
        // Below the screen's own minimum width the layouts keep their minimums.
        screen.width = 300
        waitForItemPolished(screen)
        verify(screen.Layout.minimumWidth > 300)
        verify(part(screen, "password_field").width >= 160, "never below the field's minimum")
    }

    function test_focus_order() {
        const screen = make()
        const pw = part(screen, "password_field")
        mouseClick(pw)
        verify(pw.activeFocus)
        const expected = ["reveal_button", "confirm_field", "back_button", "proceed_button"]
        screen.acceptable = true
        for (const name of expected) {
            keyClick(Qt.Key_Tab)
            verify(part(screen, name).activeFocus, name)
        }
    }
}
