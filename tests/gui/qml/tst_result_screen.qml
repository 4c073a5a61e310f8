import QtQuick
import QtTest
import Corvane
import Corvane as Corvane

TestCase {
    id: test_case
    name: "ResultScreen"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component {
        id: screen_component
        ResultScreen { width: 900; height: 584 }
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

    function part(screen, name) {
        const item = findChild(screen, name)
        verify(item, name)
        return item
    }

    function test_card_texts_and_colours_data() {
        return [
            { tag: "defaults", props: {}, title: "\u2705  ", role: "success", detail: false },
            { tag: "success", props: { success: true, title: "Chiffrement réussi", detail: "3 fichiers" },
              title: "\u2705  Chiffrement réussi", role: "success", detail: true },
            { tag: "failure", props: { success: false, title: "Mot de passe incorrect", detail: "mot de passe incorrect" },
              title: "\u274C  Mot de passe incorrect", role: "danger", detail: true },
            { tag: "failure, empty title", props: { success: false }, title: "\u274C  ", role: "danger", detail: false },
            { tag: "spaces only detail", props: { detail: "  " }, title: "\u2705  ", role: "success", detail: true },
        ]
    }

    function test_card_texts_and_colours(row) {
        const screen = make(row.props)
        const title = part(screen, "title_text")
        const detail = part(screen, "detail_text")
        compare(title.text, row.title)
        verify(Qt.colorEqual(title.color, Corvane.Palette[row.role]), "title colour")
        compare(title.horizontalAlignment, Text.AlignHCenter)
        compare(detail.visible, row.detail)
        if (row.detail) {
            compare(detail.text, row.props.detail)
            verify(Qt.colorEqual(detail.color, Corvane.Palette.muted))
        }
        Corvane.Palette.dark = true
        verify(Qt.colorEqual(title.color, row.role === "success" ? "#34d399" : "#f87171"), "dark title colour")
    }

    function test_outcome_change_redraws_at_once() {
        const screen = make({ success: true, title: "Chiffrement réussi" })
        const title = part(screen, "title_text")
        screen.success = false
        compare(title.text, "\u274C  Chiffrement réussi")
        verify(Qt.colorEqual(title.color, Corvane.Palette.danger))
        screen.title = "Annulé"
        compare(title.text, "\u274C  Annulé")
    }

    function test_layout_and_long_texts() {
        const long_path = "/home/utilisateur/" + "dossier_sans_aucun_espace_".repeat(12) + "archive.enc"
        const screen = make({ success: false, title: "Échec : " + long_path, detail: long_path })
        const card = part(screen, "card")
        const title = part(screen, "title_text")
        const detail = part(screen, "detail_text")
        compare(card.width, 836)
        compare(card.height, 180)
        compare(title.width, 788)
        compare(detail.width, 788)
        verify(detail.lineCount >= 2, "a path without spaces wraps")
        verify(detail.contentWidth <= detail.width, "and does not overflow")
        verify(title.lineCount >= 2)
        verify(title.contentWidth <= title.width)
        screen.detail = ""
        screen.title = "Chiffrement réussi"
        compare(card.height, 180)
        // The title alone is centred vertically in the card.
        tryVerify(function () {
            const top = title.mapToItem(card, 0, 0).y
            return Math.abs(top - (card.height - top - title.height)) <= 1
        })
    }

    function test_new_operation_button() {
        const screen = make({ success: false, title: "x" })
        const spy = createTemporaryObject(spy_component, test_case, { target: screen, signalName: "new_operation" })
        const button = part(screen, "new_operation_button")
        compare(button.text, "Nouvelle opération")
        compare(button.width, 836)
        verify(button.highlighted)
        mouseClick(button)
        compare(spy.count, 1)
    }
}
