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

    // Many left-out items: the card keeps its 180, the detail is clipped to the
    // card's padding box and scrolls there by wheel and keys, the title stays put.
    function test_long_detail_scrolls_inside_the_card() {
        let detail = "Fichier créé : /home/alice/archive.enc (30 élément(s) ignoré(s), voir détails ci-dessous)\n"
        for (let i = 0; i < 30; ++i)
            detail += "\n/home/alice/projet-" + i + "/un_nom_assez_long.dat : lien symbolique ignoré (non suivi)"
        const screen = make({ title: "Chiffrement réussi", detail: detail })
        const card = part(screen, "card")
        const title = part(screen, "title_text")
        const view = part(screen, "detail_view")
        const text = part(screen, "detail_text")
        compare(card.height, 180)
        compare(text.width, 788)
        verify(view.clip)
        const top = title.mapToItem(card, 0, 0).y
        const view_box = view.mapToItem(card, 0, 0, view.width, view.height)
        verify(top >= 24, "title inside the padding: " + top)
        verify(view_box.y + view_box.height <= 156 + 0.5, "detail inside the padding: " + view_box.y + "+" + view_box.height)
        verify(view.contentHeight > 3 * view.height, "the detail overflows")
        verify(part(screen, "detail_bar").visible)

        mouseWheel(view, view.width / 2, view.height / 2, 0, -120)
        tryVerify(() => view.contentY > 0, 1000, "the wheel scrolls")
        compare(title.mapToItem(card, 0, 0).y, top)

        verify(!view.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(view.activeFocus, "Tab reaches the overflowing detail")
        verify(part(screen, "detail_focus_ring").visible)
        const bottom = view.contentHeight - view.height
        const keys = [[Qt.Key_Home, 0], [Qt.Key_Down, 20], [Qt.Key_Down, 40], [Qt.Key_Up, 20],
                      [Qt.Key_PageDown, 20 + view.height], [Qt.Key_End, bottom], [Qt.Key_Down, bottom],
                      [Qt.Key_PageUp, bottom - view.height], [Qt.Key_Home, 0], [Qt.Key_Up, 0]]
        for (const [key, y] of keys) {
            keyClick(key)
            fuzzyCompare(view.contentY, y, 0.5, "key " + key)
        }
        keyClick(Qt.Key_Tab)
        verify(part(screen, "new_operation_button").activeFocus)

        // A detail that fits is no stop for Tab and shows no bar.
        screen.detail = "3 fichiers"
        tryCompare(view, "height", text.implicitHeight)
        verify(!view.activeFocusOnTab)
        verify(!part(screen, "detail_bar").visible)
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
