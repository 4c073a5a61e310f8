import QtQuick
import QtTest
import Corvane as Corvane

// The top bar alone: placement of its parts, the scheme toggle and the information button.
TestCase {
    id: test_case
    name: "TopBar"
    width: 900
    height: 100
    when: windowShown
    visible: true

    Component {
        id: bar_component
        Corvane.TopBar { width: 900; height: 56 }
    }

    SignalSpy { id: info_spy; signalName: "show_info" }

    function cleanup() { Corvane.Palette.dark = false }

    function make() {
        const bar = createTemporaryObject(bar_component, test_case)
        verify(bar)
        info_spy.target = bar
        info_spy.clear()
        tryCompare(findChild(bar, "info_button"), "width", 32)
        return bar
    }

    function scene_pos(item) { return item.mapToItem(null, 0, 0) }

    function test_geometry() {
        const bar = make()
        const line = findChild(bar, "bottom_line")
        compare(line.y, 55)
        compare(line.height, 1)
        compare(line.width, 900)
        const title = findChild(bar, "title")
        compare(title.text, "Chiffrement de fichiers")
        compare(scene_pos(title), Qt.point(16, 16))
        compare(title.height, 24)
        const theme = findChild(bar, "theme_button")
        const info = findChild(bar, "info_button")
        // The 72-wide group ends 16 before the right edge; buttons hang from y 16 to 48.
        compare(scene_pos(theme), Qt.point(900 - 16 - 72, 16))
        compare(scene_pos(info), Qt.point(900 - 16 - 32, 16))
        compare(theme.height, 32)
        compare(theme.radius, 16)
        const letter = findChild(bar, "info_letter")
        compare(letter.x, (20 - letter.width) / 2)
        compare(letter.y, (20 - letter.height) / 2)
    }

    function test_theme_button_toggles_twice() {
        const bar = make()
        const half = findChild(bar, "theme_half")
        const path = half.data[0].pathElements[0]
        compare(path.path, "M 12 3 A 9 9 0 0 0 12 21 Z")
        mouseClick(findChild(bar, "theme_area"))
        compare(Corvane.Palette.dark, true)
        compare(path.path, "M 12 3 A 9 9 0 0 1 12 21 Z")
        compare(findChild(bar, "title").color, Corvane.Palette.foreground)
        compare(bar.color, "#1f2126")
        mouseClick(findChild(bar, "theme_area"))
        compare(Corvane.Palette.dark, false)
        compare(path.path, "M 12 3 A 9 9 0 0 0 12 21 Z")
        compare(bar.color, "#ffffff")
        compare(info_spy.count, 0)
    }

    function test_info_button() {
        const bar = make()
        mouseClick(findChild(bar, "info_area"))
        compare(info_spy.count, 1)
        compare(Corvane.Palette.dark, false)
        // Neither button takes the keyboard focus.
        verify(!findChild(bar, "info_button").activeFocus)
    }

    function test_hover_background() {
        const bar = make()
        const info = findChild(bar, "info_button")
        compare(info.color, Qt.rgba(0, 0, 0, 0))
        mouseMove(info, 16, 16)
        tryCompare(info, "color", Corvane.Palette.surface)
        mouseMove(bar, 100, 28)
        tryCompare(info, "color", Qt.rgba(0, 0, 0, 0))
    }
}
