import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Corvane as Corvane

// The home screen alone: layout of its rows, the selection panel coming and going,
// the cards, the browse button and the remove crosses.
TestCase {
    id: test_case
    name: "MainScreen"
    width: 900
    height: 640
    when: windowShown
    visible: true

    ListModel { id: items }

    Component {
        id: screen_component
        Corvane.MainScreen {
            width: 900
            height: 640
            selected_items: items
        }
    }

    SignalSpy { id: encrypt_spy; signalName: "choose_encrypt" }
    SignalSpy { id: decrypt_spy; signalName: "choose_decrypt" }
    SignalSpy { id: browse_spy; signalName: "browse" }
    SignalSpy { id: remove_spy; signalName: "remove_selected_item" }

    function make() {
        const screen = createTemporaryObject(screen_component, test_case)
        verify(screen)
        for (const spy of [encrypt_spy, decrypt_spy, browse_spy, remove_spy]) {
            spy.target = screen
            spy.clear()
        }
        // Layouts place their rows at the next polish.
        tryCompare(findChild(screen, "cards"), "height", 96)
        return screen
    }

    function add(name, dir, size) {
        items.append({ path: "/x/" + name, name: name, size_label: size === undefined ? "1 Ko" : size, is_dir: dir })
    }

    function init() { items.clear() }
    function cleanup() { Corvane.Palette.dark = false }

    function rows_of(list) {
        const out = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].row_index !== undefined && children[i].row_index >= 0 && children[i].visible) out.push(children[i])
        }
        out.sort((a, b) => a.row_index - b.row_index)
        return out
    }

    function test_rows_without_selection() {
        const screen = make()
        const title = findChild(screen, "title")
        const cards = findChild(screen, "cards")
        const drop = findChild(screen, "drop_zone")
        compare(title.mapToItem(screen, 0, 0), Qt.point(32, 32))
        compare(cards.mapToItem(screen, 0, 0).y, 32 + title.height + 24)
        compare(cards.height, 96)
        compare(cards.width, 900 - 64)
        compare(findChild(screen, "selection_panel"), null)
        compare(drop.y, cards.y + 96 + 24)
        compare(drop.mapToItem(screen, 0, 0).x, 32)
        compare(drop.width, 900 - 64)
        // Tall screen: the drop zone keeps its content height, background remains below.
        verify(drop.y + drop.height < 640 - 32)
        compare(screen.implicitHeight, 32 + drop.y + drop.height + 32)

        // Each card starts from its natural width and they share the rest equally.
        const enc = findChild(screen, "encrypt_card")
        const dec = findChild(screen, "decrypt_card")
        compare(enc.width + 16 + dec.width, cards.width)
        fuzzyCompare(enc.width - enc.natural_width, dec.width - dec.natural_width, 0.01)
        compare(dec.x, enc.width + 16)

        // The browse button is 160 wide on the drop zone's left edge.
        const browse = findChild(screen, "browse_button")
        compare(browse.width, 160)
        compare(browse.mapToItem(drop, 0, 0).x, 0)
    }

    // At the screen's minimum width the cards are at their natural widths: both lines
    // stay whole and clear of the border, by the cards' padding of 12.
    function test_card_lines_clear_of_the_border_at_minimum_width() {
        const screen = make()
        screen.width = screen.Layout.minimumWidth
        for (const name of ["encrypt_card", "decrypt_card"]) {
            const card = findChild(screen, name)
            // The layout rounds the row's width to whole pixels.
            tryVerify(() => Math.abs(card.width - card.natural_width) < 1, 1000, name + " " + card.width)
            for (const line of ["heading_text", "detail_text"]) {
                const text = findChild(card, line)
                const left = text.mapToItem(card, (text.width - text.contentWidth) / 2, 0).x
                verify(left >= 12 - 0.5 && left + text.contentWidth <= card.width - 12 + 0.5,
                       name + " " + line + ": " + left + " + " + text.contentWidth + " in " + card.width)
            }
        }
    }

    function test_panel_follows_the_selection() {
        const screen = make()
        const drop = findChild(screen, "drop_zone")
        const empty_y = drop.y
        add("premier.txt", false)
        const panel = findChild(screen, "selection_panel")
        verify(panel)
        compare(panel.height, 150)
        compare(findChild(panel, "header").text, "Sélection actuelle (1 élément(s))")
        tryCompare(drop, "y", empty_y + 150 + 24)
        add("second", true)
        compare(findChild(panel, "header").text, "Sélection actuelle (2 élément(s))")
        items.remove(0)
        items.remove(0)
        tryCompare(drop, "y", empty_y)
        tryVerify(() => findChild(screen, "selection_panel") === null)
    }

    // A screen lower than its rows (a 600-pixel-high display) takes the difference
    // from the selection's list, down to the list's minimum of 50; the other rows keep
    // their heights and the drop zone stays 32 above the bottom.
    function test_panel_gives_way_in_a_low_screen() {
        const screen = make()
        add("premier.txt", false)
        const panel = findChild(screen, "selection_panel")
        const drop = findChild(screen, "drop_zone")
        tryCompare(drop, "y", findChild(screen, "cards").y + 96 + 24 + 150 + 24)
        const drop_height = drop.height
        const full = screen.implicitHeight
        compare(screen.Layout.preferredHeight, full)
        const least = full - 150 + panel.Layout.minimumHeight
        compare(screen.Layout.minimumHeight, least)
        verify(panel.Layout.minimumHeight < 110, panel.Layout.minimumHeight)

        for (const height of [full - 30, least, least - 40]) {
            screen.height = height
            const panel_height = Math.max(150 - (full - height), panel.Layout.minimumHeight)
            tryCompare(panel, "height", panel_height)
            tryCompare(drop, "y", panel.parent.y + panel_height + 24)
            compare(drop.height, drop_height)
            verify(findChild(panel, "list_area").height >= 50 - 0.5)
        }
        compare(drop.mapToItem(screen, 0, drop.height).y, least - 32)
        screen.height = 640
        tryCompare(panel, "height", 150)
    }

    function test_card_clicks_data() {
        return [
            { tag: "encrypt heading", card: "encrypt_card", dy: -8, spy: encrypt_spy },
            { tag: "encrypt empty corner", card: "encrypt_card", dy: -44, spy: encrypt_spy },
            { tag: "decrypt detail line", card: "decrypt_card", dy: 10, spy: decrypt_spy },
            { tag: "decrypt empty bottom", card: "decrypt_card", dy: 44, spy: decrypt_spy },
        ]
    }

    function test_card_clicks(row) {
        const screen = make()
        const card = findChild(screen, row.card)
        mouseClick(card, card.width / 2, card.height / 2 + row.dy)
        compare(row.spy.count, 1)
        compare(encrypt_spy.count + decrypt_spy.count, 1)
        compare(browse_spy.count, 0)
    }

    function test_browse_button() {
        const screen = make()
        mouseClick(findChild(screen, "browse_button"))
        compare(browse_spy.count, 1)
        compare(encrypt_spy.count + decrypt_spy.count, 0)
    }

    function test_row_contents() {
        add("dossier", true, "")
        add("Un nom vraiment très long qui ne peut pas tenir dans la ligne ".repeat(4) + ".txt", false, "12,5 Mo")
        const screen = make()
        const list = findChild(screen, "list")
        tryVerify(() => rows_of(list).length === 2)
        const rows = rows_of(list)
        compare(findChild(rows[0], "icon").text, "📁")
        compare(findChild(rows[1], "icon").text, "📄")
        compare(findChild(rows[1], "size").text, "12,5 Mo")
        compare(rows[1].height, 28)
        compare(rows[1].y, 28)
        compare(rows[1].width, list.width)
        // Long names are cut at their end; size and cross keep their places at the right.
        verify(findChild(rows[1], "name").truncated)
        const cross = findChild(rows[1], "remove")
        compare(cross.x + cross.width, rows[1].width)
        compare(cross.width, 22)
        compare(cross.y, 0)
        const size = findChild(rows[1], "size")
        compare(size.x + size.width + 8, cross.x)
    }

    // Two clicks at the same place remove two consecutive entries: the row below moves
    // up under the pointer with the first one's index.
    function test_remove_clicks_follow_the_model() {
        add("a", false); add("b", false); add("c", false)
        const screen = make()
        remove_spy.target = null
        const removed = []
        screen.remove_selected_item.connect((row) => { removed.push(row); items.remove(row) })
        const list = findChild(screen, "list")
        tryVerify(() => rows_of(list).length === 3)
        const area = findChild(rows_of(list)[1], "remove_area")
        const pos = area.mapToItem(screen, 11, 11)
        mouseClick(screen, pos.x, pos.y)
        compare(items.get(1).name, "c")
        // The list moves the next row up at its next layout pass.
        tryVerify(() => rows_of(list).length === 2 && rows_of(list)[1].y === 28)
        mouseClick(screen, pos.x, pos.y)
        compare(removed, [1, 1])
        compare(items.count, 1)
        compare(items.get(0).name, "a")
        // A click on a row outside its cross, or on the list's empty space, does nothing.
        const row = rows_of(list)[0]
        mouseClick(row, 40, 14)
        mouseClick(list, list.width / 2, list.height - 5)
        compare(removed.length, 2)
        // Removing the last entry destroys the panel.
        const last = findChild(rows_of(list)[0], "remove_area")
        mouseClick(last, 11, 11)
        compare(items.count, 0)
        tryCompare(screen, "has_selection", false)
        tryVerify(() => findChild(screen, "selection_panel") === null)
    }

    function test_many_entries_scroll() {
        for (let i = 0; i < 40; ++i) add("fichier " + i, false)
        const screen = make()
        const list = findChild(screen, "list")
        compare(list.contentHeight, 40 * 28)
        verify(list.height >= 50)
        verify(list.height < 4 * 28)
        verify(list.ScrollBar.vertical.size < 1)
        // Only the rows in view exist.
        verify(rows_of(list).length < 10)
    }

    // Entries arriving after the first one, singly or all at once, make the bar show:
    // every row, the first included, ends where the bar begins.
    function test_rows_line_up_data() {
        return [ { tag: "one at a time", batch: false }, { tag: "one batch", batch: true } ]
    }
    function test_rows_line_up(data) {
        const screen = make()
        add("premier.txt", false)
        const list = findChild(screen, "list")
        tryVerify(() => rows_of(list).length === 1)
        wait(0)
        if (data.batch) {
            const more = []
            for (let i = 0; i < 6; ++i) more.push({ path: "/x/f" + i, name: "f" + i, size_label: "1 Ko", is_dir: false })
            items.append(more)
        } else {
            for (let i = 0; i < 6; ++i) add("f" + i, false)
        }
        const bar = list.ScrollBar.vertical
        tryVerify(() => bar.visible && rows_of(list).length >= 4)
        wait(0)
        const bar_left = bar.mapToItem(list, 0, 0).x
        for (const row of rows_of(list)) {
            compare(row.width, bar_left, "row " + row.row_index)
            compare(row.x, 0)
            compare(row.y, 28 * row.row_index)
            const cross = findChild(row, "remove")
            compare(cross.mapToItem(list, cross.width, 0).x, bar_left, "cross of row " + row.row_index)
        }
    }

    // Overflowing, the bar is drawn without any scrolling and beside the crosses, not
    // over them; the rows get the whole width back when the overflow ends.
    function test_scroll_bar_shown_beside_the_crosses() {
        for (let i = 0; i < 5; ++i) add("fichier " + i, false)
        const screen = make()
        const list = findChild(screen, "list")
        const bar = list.ScrollBar.vertical
        verify(bar.visible)
        verify(bar.contentItem.opacity > 0, "drawn while not scrolling")
        verify(bar.width > 0)
        tryVerify(() => rows_of(list).length >= 3)
        for (const row of rows_of(list)) {
            const cross = findChild(row, "remove")
            const right = cross.mapToItem(list, cross.width, 0).x
            verify(right <= bar.x, "cross ends at " + right + ", bar starts at " + bar.x)
        }
        while (items.count > 2) items.remove(0)
        tryVerify(() => !bar.visible)
        tryVerify(() => rows_of(list).length === 2)
        for (const row of rows_of(list)) {
            compare(row.width, list.width)
            const cross = findChild(row, "remove")
            compare(cross.mapToItem(list, cross.width, 0).x, list.width)
        }
    }
}
