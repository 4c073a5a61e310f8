import QtQuick
import QtQuick.Controls
import QtTest
import Corvane
import Corvane as Corvane

TestCase {
    id: test_case
    name: "FilePickerPanel"
    width: 900
    height: 584
    when: windowShown
    visible: true

    ListModel { id: crumbs }
    ListModel { id: rows }
    ListModel {
        id: inner_rows
        ListElement { path: "/home/docs/inner"; kind_label: "Fichier TXT"; name: "inner"; size_label: "12 o"; is_dir: false; selected: false }
    }

    Component {
        id: panel_component
        FilePickerPanel {
            width: 900
            height: 584
            breadcrumb: crumbs
            entries: rows
        }
    }

    property var events: []
    function record(name) {
        return function () {
            const args = Array.prototype.slice.call(arguments)
            test_case.events.push(args.length ? name + ":" + args.join(",") : name)
        }
    }

    function entry(name, is_dir, selected) {
        return { path: "/home/" + name, kind_label: is_dir ? "Dossier" : "Fichier TXT", name: name,
                 size_label: is_dir ? "—" : "12 o", is_dir: is_dir, selected: selected }
    }

    function make(props) {
        crumbs.clear()
        crumbs.append({ path: "", label: "Poste de travail" })
        crumbs.append({ path: "/home", label: "home" })
        rows.clear()
        rows.append(entry("docs", true, false))
        rows.append(entry("a.txt", false, true))
        rows.append(entry("b.txt", false, false))
        const panel = createTemporaryObject(panel_component, test_case, props || {})
        verify(panel)
        events = []
        for (const s of ["navigate", "go_up", "path_submitted", "row_pointer", "row_double_clicked",
                         "cancel", "validate"])
            panel[s].connect(record(s))
        waitForRendering(panel)
        return panel
    }

    function items(list) { return Array.prototype.slice.call(list) }
    function find(panel, name) { return findChild(panel, name) }
    function list_of(panel) { return find(panel, "entry_list") }
    function row_item(panel, i) {
        const list = list_of(panel)
        tryVerify(() => list.itemAtIndex(i) !== null)
        return list.itemAtIndex(i)
    }

    function cleanup() { Corvane.Palette.dark = false }

    // Every left release is reported with the modifiers held at that moment; the release
    // that ends a double click reports the double click just before its pointer event.
    function test_row_pointer_series_data() {
        const series = [
            { tag: "single", act: "single", expect: ["row_pointer:R,false,false"] },
            { tag: "control click", act: "single", mods: Qt.ControlModifier, expect: ["row_pointer:R,true,false"] },
            { tag: "shift click", act: "single", mods: Qt.ShiftModifier, expect: ["row_pointer:R,false,true"] },
            { tag: "control shift click", act: "single", mods: Qt.ControlModifier | Qt.ShiftModifier,
              expect: ["row_pointer:R,true,true"] },
            { tag: "alt click passes no alt", act: "single", mods: Qt.AltModifier, expect: ["row_pointer:R,false,false"] },
            { tag: "double", act: "double",
              expect: ["row_pointer:R,false,false", "row_double_clicked:R", "row_pointer:R,false,false"] },
            { tag: "control double", act: "double", mods: Qt.ControlModifier,
              expect: ["row_pointer:R,true,false", "row_double_clicked:R", "row_pointer:R,true,false"] },
            { tag: "triple", act: "triple",
              expect: ["row_pointer:R,false,false", "row_double_clicked:R", "row_pointer:R,false,false",
                       "row_pointer:R,false,false"] },
            { tag: "right click", act: "right", expect: [] },
            { tag: "middle click", act: "middle", expect: [] },
            { tag: "release outside", act: "outside", expect: ["row_pointer:R,false,false"] },
        ]
        const out = []
        for (const kind of [{ name: "folder", row: 0 }, { name: "ticked file", row: 1 }, { name: "file", row: 2 }])
            for (const s of series)
                out.push({ tag: kind.name + " " + s.tag, row: kind.row, act: s.act, mods: s.mods || Qt.NoModifier,
                           expect: s.expect.map(e => e.replace(/R/g, String(kind.row))) })
        return out
    }

    function test_row_pointer_series(data) {
        const panel = make()
        const row = row_item(panel, data.row)
        const x = 300, y = 16
        switch (data.act) {
        case "single": mouseClick(row, x, y, Qt.LeftButton, data.mods); break
        case "double": mouseDoubleClickSequence(row, x, y, Qt.LeftButton, data.mods); break
        case "triple": mouseDoubleClickSequence(row, x, y); mouseClick(row, x, y); break
        case "right": mouseClick(row, x, y, Qt.RightButton); break
        case "middle": mouseClick(row, x, y, Qt.MiddleButton); break
        case "outside":
            mousePress(row, x, y)
            mouseMove(row, x, y + 300)
            mouseRelease(row, x, y + 300)
            break
        }
        compare(events, data.expect)
    }

    function test_press_outside_rows_release_over_row_raises_nothing() {
        const panel = make()
        const list = list_of(panel)
        mousePress(list, 300, list.height - 10)        // below the last row
        mouseMove(row_item(panel, 1), 300, 16)
        mouseRelease(row_item(panel, 1), 300, 16)
        compare(events, [])
    }

    // Entering a folder on the double click replaces the rows under the delegate, in place or
    // (as the controller does) with a new model; the second pointer event must still go out,
    // with the row and modifiers read before.
    function test_double_click_into_folder_still_reports_second_release_data() {
        return [{ tag: "rows replaced in place", new_model: false },
                { tag: "new model", new_model: true }]
    }

    function test_double_click_into_folder_still_reports_second_release(data) {
        const panel = make()
        panel.row_double_clicked.connect(function () {
            if (data.new_model) {
                panel.entries = inner_rows
            } else {
                rows.clear()
                rows.append(entry("inner", false, false))
            }
        })
        mouseDoubleClickSequence(row_item(panel, 0), 300, 16, Qt.LeftButton, Qt.ShiftModifier)
        compare(events, ["row_pointer:0,false,true", "row_double_clicked:0", "row_pointer:0,false,true"])
        const list = list_of(panel)
        tryVerify(() => list.itemAtIndex(0) && list.itemAtIndex(0).entry && list.itemAtIndex(0).entry.name === "inner")
    }

    function test_rows_show_four_cells() {
        const panel = make()
        const row = row_item(panel, 2)
        compare(row.height, 32)
        compare(items(row.children[0].children).map(c => c.text), ["📄", "b.txt", "Fichier TXT", "12 o"])
        compare(row_item(panel, 0).children[0].children[0].text, "📁")
        const size = find(row, "row_size")
        compare(size.horizontalAlignment, Text.AlignRight)
        compare(row.children[0].x + size.x + size.width, row.width - 10)   // flush 10 px before the edge
        rows.setProperty(2, "name", "n".repeat(400))
        verify(find(row, "row_name").truncated)
        compare(find(row, "row_kind").width, 100)
        compare(size.width, 70)
    }

    // Ticks arrive as in-place row changes: the row recolours, the list does not move.
    function test_tick_colours_follow_selected_and_scheme_data() {
        return [
            { tag: "light", dark: false, colour: "#dbe7ff" },
            { tag: "dark", dark: true, colour: "#2a3f66" },
        ]
    }

    function test_tick_colours_follow_selected_and_scheme(data) {
        const panel = make()
        const ticked = row_item(panel, 1)
        const plain = row_item(panel, 2)
        Corvane.Palette.dark = data.dark
        compare(String(ticked.color), data.colour)
        compare(plain.color.a, 0)
        rows.setProperty(2, "selected", true)
        compare(String(plain.color), data.colour)
        rows.setProperty(1, "selected", false)
        compare(ticked.color.a, 0)
        verify(row_item(panel, 1) === ticked)            // the same delegate, changed in place
    }

    function test_ticking_far_down_a_long_folder_keeps_the_scroll() {
        const panel = make()
        rows.clear()
        for (let i = 0; i < 10000; ++i)
            rows.append(entry("f" + i, false, false))
        const list = list_of(panel)
        waitForRendering(panel)
        verify(items(list.contentItem.children).filter(c => c.entry !== undefined).length < 40)
        list.positionViewAtIndex(7000, ListView.Beginning)
        const y = list.contentY
        const row = list.itemAtIndex(7002)
        rows.setProperty(7002, "selected", true)
        compare(list.contentY, y)
        verify(list.itemAtIndex(7002) === row)
        compare(String(row.color), "#dbe7ff")
    }

    function test_summary_and_validate_enabling_data() {
        return [
            { tag: "none", count: 0, text: "0 élément(s) sélectionné(s)", enabled: false },
            { tag: "one", count: 1, text: "1 élément(s) sélectionné(s)", enabled: true },
            { tag: "many", count: 1234, text: "1234 élément(s) sélectionné(s)", enabled: true },
            { tag: "negative", count: -2, text: "-2 élément(s) sélectionné(s)", enabled: false },
        ]
    }

    function test_summary_and_validate_enabling(data) {
        const panel = make({ selected_count: data.count })
        compare(find(panel, "summary").text, data.text)
        const validate = find(panel, "validate_button")
        compare(validate.enabled, data.enabled)
        mouseClick(validate)
        mouseClick(find(panel, "cancel_button"))
        compare(events, data.enabled ? ["validate", "cancel"] : ["cancel"])
    }

    function test_action_row_spaces_summary_and_buttons() {
        const panel = make()
        const summary = find(panel, "summary")
        const cancel = find(panel, "cancel_button")
        const validate = find(panel, "validate_button")
        compare(summary.mapToItem(panel, 0, 0).x, 32)
        compare(validate.mapToItem(panel, 0, 0).x + validate.width, panel.width - 32)
        compare(validate.mapToItem(panel, 0, 0).x - (cancel.mapToItem(panel, 0, 0).x + cancel.width), 12)
    }

    function test_path_field_follows_input_until_first_edit_and_submits_as_shown() {
        const panel = make({ path_input: "/home" })
        const path = find(panel, "path_field")
        panel.path_input = "/srv"
        compare(path.text, "/srv")
        path.selectAll()
        mouseClick(path)
        path.selectAll()
        for (const c of "  /tmp ") keyClick(c)
        keyClick(Qt.Key_Return)
        panel.path_input = "/tmp"                        // the listed folder; the field keeps its text
        compare(path.text, "  /tmp ")
        compare(events, ["path_submitted:  /tmp "])
    }

    function test_breadcrumb_and_up_button() {
        const panel = make()
        const bar = find(panel, "breadcrumb_bar")
        const segs = items(bar.contentItem.children[0].children).filter(c => c.segment !== undefined)
        compare(segs.map(s => find(s, "crumb_separator").visible), [true, false])
        mouseClick(find(segs[1], "crumb_label"))
        mouseClick(find(segs[0], "crumb_label"))
        mouseClick(find(panel, "up_button"))
        compare(events, ["navigate:/home", "navigate:", "go_up"])
        crumbs.append({ path: "/home/x", label: "x" })   // the count decides the separators
        tryCompare(find(segs[1], "crumb_separator"), "visible", true)
    }

    function test_error_line_and_theme() {
        const panel = make()
        const list = list_of(panel)
        const full = list.height
        panel.error = "Impossible d'ouvrir ce dossier : " + "x".repeat(300)
        waitForRendering(panel)
        const line = find(panel, "error_line")
        compare(line.item.lineCount, 1)
        compare(list.height, full - line.height - 12)
        Corvane.Palette.dark = true
        compare(String(line.item.color), "#f87171")
        compare(String(find(panel, "title").color), "#e8e9ed")
        compare(String(find(panel, "summary").color), "#9ca3af")
        compare(String(find(row_item(panel, 0), "row_name").color), "#e8e9ed")
        panel.error = ""
        waitForRendering(panel)
        compare(list.height, full)
    }
}
