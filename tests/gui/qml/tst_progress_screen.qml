import QtQuick
import QtTest
import Corvane
import Corvane as Corvane

TestCase {
    id: test_case
    name: "ProgressScreen"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component {
        id: screen_component
        ProgressScreen { width: 900; height: 584 }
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

    // Window 900 wide: the track is 836 wide and the fill is centred in it.
    function test_fill_grows_from_the_middle_data() {
        return [
            { tag: "0 %", percent: 0, width: 0, x: 418 },
            { tag: "25 %", percent: 25, width: 209, x: 313.5 },
            { tag: "50 %", percent: 50, width: 418, x: 209 },
            { tag: "100 %", percent: 100, width: 836, x: 0 },
        ]
    }

    function test_fill_grows_from_the_middle(row) {
        const screen = make({ percent: row.percent })
        const track = part(screen, "track")
        const fill = part(screen, "fill")
        compare(track.width, 836)
        compare(track.height, 12)
        compare(fill.width, row.width)
        compare(fill.x, row.x)
        compare(fill.y, 0)
        compare(fill.height, 12)
        compare(part(screen, "percent_text").text, row.percent + " %")
        verify(Qt.colorEqual(fill.color, Corvane.Palette.accent))
        verify(Qt.colorEqual(track.color, Corvane.Palette.border))
        Corvane.Palette.dark = true
        verify(Qt.colorEqual(fill.color, "#588cff"))
        verify(Qt.colorEqual(track.color, "#33353b"))
    }

    function test_fill_follows_percent_and_width() {
        const screen = make({ percent: 25 })
        const fill = part(screen, "fill")
        screen.percent = 40
        compare(fill.width, 334.4)   // single precision of 0.4 × 836
        screen.width = 600
        waitForItemPolished(screen)
        compare(part(screen, "track").width, 536)
        compare(fill.width, Math.fround(0.4 * 536))
        compare(fill.x, (536 - fill.width) * 0.5)
    }

    function test_texts() {
        const screen = make()
        compare(part(screen, "title").text, "Chiffrement en cours…")
        compare(part(screen, "percent_text").text, "0 %")
        compare(part(screen, "chunk_text").text, "")
        screen.title = "Déchiffrement en cours…"
        screen.percent = 42
        screen.chunk_label = "Chunk 5 / 12"
        compare(part(screen, "title").text, "Déchiffrement en cours…")
        compare(part(screen, "percent_text").text, "42 %")
        const chunk = part(screen, "chunk_text")
        compare(chunk.text, "Chunk 5 / 12")
        tryVerify(function () { return Math.abs(chunk.x + chunk.width - 836) < 1 }, 1000, "counter at the right edge of the row")
        compare(part(screen, "percent_text").mapToItem(screen, 0, 0).x, 32)
        screen.percent = -3
        compare(part(screen, "percent_text").text, "-3 %")
    }

    function test_cancel_raises_on_every_click() {
        const screen = make()
        const spy = createTemporaryObject(spy_component, test_case, { target: screen, signalName: "cancel" })
        const button = part(screen, "cancel_button")
        compare(button.text, "Annuler")
        mouseClick(button)
        mouseClick(button)
        mouseClick(button)
        compare(spy.count, 3)
        verify(button.enabled)
        compare(part(screen, "title").text, "Chiffrement en cours…")
    }

    function test_group_centred_vertically() {
        const screen = make()
        const title = part(screen, "title")
        const button = part(screen, "cancel_button")
        const top = title.mapToItem(screen, 0, 0).y
        const bottom = button.mapToItem(screen, 0, button.height).y
        verify(Math.abs(top - (screen.height - bottom)) <= 1, "equal space above and below")
    }
}
