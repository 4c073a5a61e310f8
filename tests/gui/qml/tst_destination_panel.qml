import QtQuick
import QtQuick.Controls
import QtTest
import Corvane
import Corvane as Corvane

TestCase {
    id: test_case
    name: "DestinationPanel"
    width: 900
    height: 584
    when: windowShown
    visible: true

    ListModel { id: crumbs }
    ListModel { id: rows }

    Component {
        id: panel_component
        DestinationPanel {
            width: 900
            height: 584
            breadcrumb: crumbs
            entries: rows
        }
    }

    // Every signal of the panel, in the order raised, as "name:args".
    property var events: []
    function record(name) {
        return function () {
            const args = Array.prototype.slice.call(arguments)
            test_case.events.push(args.length ? name + ":" + args.join(",") : name)
        }
    }

    function fill_models() {
        crumbs.clear()
        crumbs.append({ path: "", label: "Poste de travail" })
        crumbs.append({ path: "/", label: "/" })
        crumbs.append({ path: "/home", label: "home" })
        rows.clear()
        rows.append({ path: "/home/docs", kind_label: "Dossier", name: "docs", size_label: "—", is_dir: true, selected: false })
        rows.append({ path: "/home/a.enc", kind_label: "Fichier ENC", name: "a.enc", size_label: "3 o", is_dir: false, selected: true })
        rows.append({ path: "/home/b.txt", kind_label: "Fichier TXT", name: "b.txt", size_label: "1 o", is_dir: false, selected: false })
    }

    function make(props) {
        fill_models()
        const panel = createTemporaryObject(panel_component, test_case, props || {})
        verify(panel)
        events = []
        for (const s of ["navigate", "go_up", "path_submitted", "row_clicked", "row_double_clicked",
                         "filename_edited", "cancel", "confirm"])
            panel[s].connect(record(s))
        waitForRendering(panel)
        return panel
    }

    function list_of(panel) { return findChild(panel, "entry_list") }
    function row_item(panel, i) {
        const list = list_of(panel)
        tryVerify(() => list.itemAtIndex(i) !== null)
        return list.itemAtIndex(i)
    }
    function items(list) { return Array.prototype.slice.call(list) }
    function field(panel, name) { return findChild(panel, name) }
    function type_text(s) { for (let i = 0; i < s.length; ++i) keyClick(s[i]) }

    function cleanup() { Corvane.Palette.dark = false }

    // The same click series on a folder row and on a file row: the row reports completed
    // left clicks and, on the release that ends a double click, the double click after it.
    function test_row_click_series_data() {
        const series = [
            { tag: "single", act: "single", expect: ["row_clicked:R"] },
            { tag: "double", act: "double", expect: ["row_clicked:R", "row_clicked:R", "row_double_clicked:R"] },
            { tag: "triple", act: "triple",
              expect: ["row_clicked:R", "row_clicked:R", "row_double_clicked:R", "row_clicked:R"] },
            { tag: "right click", act: "right", expect: [] },
            { tag: "middle click", act: "middle", expect: [] },
            { tag: "release outside", act: "outside", expect: [] },
            { tag: "control click", act: "control", expect: ["row_clicked:R"] },
            { tag: "shift double", act: "shift double", expect: ["row_clicked:R", "row_clicked:R", "row_double_clicked:R"] },
            { tag: "in the padding", act: "padding", expect: ["row_clicked:R"] },
        ]
        const out = []
        for (const kind of [{ name: "folder", row: 0 }, { name: "file", row: 2 }])
            for (const s of series)
                out.push({ tag: kind.name + " " + s.tag, row: kind.row, act: s.act,
                           expect: s.expect.map(e => e.replace("R", String(kind.row))) })
        return out
    }

    function test_row_click_series(data) {
        const panel = make()
        const row = row_item(panel, data.row)
        const y = row.height / 2
        const x = 200
        switch (data.act) {
        case "single": mouseClick(row, x, y); break
        case "double": mouseDoubleClickSequence(row, x, y); break
        case "triple": mouseDoubleClickSequence(row, x, y); mouseClick(row, x, y); break
        case "right": mouseClick(row, x, y, Qt.RightButton); break
        case "middle": mouseClick(row, x, y, Qt.MiddleButton); break
        case "outside":
            mousePress(row, x, y)
            mouseMove(row, x, y + 200)
            mouseRelease(row, x, y + 200)
            break
        case "control": mouseClick(row, x, y, Qt.LeftButton, Qt.ControlModifier); break
        case "shift double": mouseDoubleClickSequence(row, x, y, Qt.LeftButton, Qt.ShiftModifier); break
        case "padding": mouseClick(row, 4, y); break
        }
        compare(events, data.expect)
    }

    function test_rows_show_icon_name_and_kind_only() {
        const panel = make()
        const folder = row_item(panel, 0)
        const file = row_item(panel, 1)
        compare(folder.height, 32)
        compare(findChild(folder, "row_name").text, "docs")
        compare(findChild(folder, "row_kind").text, "Dossier")
        verify(findChild(folder, "row_name").x === 28)   // 10 padding + 20 icon + 8 spacing, in the cell row
        // A selected entry looks like any other: the destination row draws no background.
        const image = grabImage(list_of(panel))
        compare(String(image.pixel(5, file.y + 16)), String(image.pixel(5, row_item(panel, 2).y + 16)))
        const texts = []
        for (const child of items(file.children[0].children)) texts.push(child.text)
        compare(texts, ["📄", "a.enc", "Fichier ENC"])
        compare(folder.children[0].children[0].text, "📁")
    }

    function test_long_name_is_elided_kind_is_not() {
        const panel = make()
        rows.setProperty(2, "name", "n".repeat(400))
        const row = row_item(panel, 2)
        const name = findChild(row, "row_name")
        verify(name.truncated)
        compare(findChild(row, "row_kind").width, 100)
    }

    function test_title_and_name_label_follow_mode() {
        const panel = make({ is_encrypt_mode: true })
        compare(field(panel, "title").text, "Enregistrer l'archive chiffrée")
        compare(field(panel, "name_label").text, "Nom du fichier")
        panel.is_encrypt_mode = false
        compare(field(panel, "title").text, "Choisir le dossier de destination")
        compare(field(panel, "name_label").text, "Nom du dossier")
    }

    function test_error_line_takes_its_slot_and_gives_it_back() {
        const panel = make()
        const list = list_of(panel)
        const full = list.height
        const line = field(panel, "error_line")
        verify(!line.visible)
        panel.error = " "
        waitForRendering(panel)
        verify(line.visible)
        compare(line.item.text, " ")
        compare(list.height, full - line.height - 12)
        verify(line.y > field(panel, "path_field").y)
        verify(line.y < list.parent.parent.y)
        panel.error = ""
        waitForRendering(panel)
        verify(!line.visible)
        compare(list.height, full)
    }

    function test_path_field_follows_input_until_first_edit() {
        const panel = make({ path_input: "/home" })
        const path = field(panel, "path_field")
        compare(path.text, "/home")
        panel.path_input = "/tmp"
        compare(path.text, "/tmp")
        mouseClick(path)
        path.cursorPosition = path.text.length
        type_text("/x")
        panel.path_input = "/var"
        compare(path.text, "/tmp/x")
        keyClick(Qt.Key_Return)
        compare(events, ["path_submitted:/tmp/x"])
    }

    function test_enter_in_empty_path_field_submits_empty_text() {
        const panel = make({ path_input: "" })
        mouseClick(field(panel, "path_field"))
        keyClick(Qt.Key_Return)
        compare(events, ["path_submitted:"])
    }

    function test_name_field_edits_and_binding() {
        const panel = make({ filename: "archive.enc" })
        const name = field(panel, "name_field")
        compare(name.text, "archive.enc")
        panel.filename = "other.enc"                     // still bound: follows, raises nothing
        compare(name.text, "other.enc")
        compare(events, [])
        mouseClick(name)
        name.cursorPosition = name.text.length
        keyClick(Qt.Key_Backspace)
        type_text("x")
        compare(events, ["filename_edited:other.en", "filename_edited:other.enx"])
        panel.filename = "later.enc"                     // after an edit the field keeps its text
        compare(name.text, "other.enx")
        keyClick(Qt.Key_Return)                          // Enter in the name field raises nothing
        compare(events.length, 2)
    }

    function test_clear_icon_raises_empty_edit_and_disables_save() {
        const panel = make({ filename: "archive.enc" })
        const save = field(panel, "save_button")
        verify(save.enabled)
        mouseClick(findChild(field(panel, "name_field"), "clear_icon"))
        compare(events, ["filename_edited:"])
        // The name saved is the one shown: an empty field cannot be confirmed.
        verify(!save.enabled)
    }

    function test_save_follows_shown_name_data() {
        return [
            { tag: "proposed name", filename: "archive.enc", typed: "", enabled: true },
            { tag: "no proposal, name typed", filename: "", typed: "out.enc", enabled: true },
            { tag: "no proposal, nothing typed", filename: "", typed: "", enabled: false },
            { tag: "blank name counts as text", filename: " ", typed: "", enabled: true },
        ]
    }

    function test_save_follows_shown_name(data) {
        const panel = make({ filename: data.filename })
        if (data.typed !== "") {
            mouseClick(field(panel, "name_field"))
            type_text(data.typed)
        }
        const save = field(panel, "save_button")
        compare(save.enabled, data.enabled)
        mouseClick(save)
        compare(events.filter(e => e === "confirm").length, data.enabled ? 1 : 0)
    }

    // After typing, a click on a file row makes the controller take that file's name; the
    // field shows it again so the saved name is the one on screen. A folder click changes nothing.
    function test_file_row_click_brings_back_the_proposed_name() {
        const panel = make({ filename: "archive.enc" })
        panel.row_clicked.connect(function (i) { if (!rows.get(i).is_dir) panel.filename = rows.get(i).name })
        const name = field(panel, "name_field")
        mouseClick(name)
        type_text("zz")
        const typed = name.text
        mouseClick(row_item(panel, 0), 200, 16)          // folder: ignored by the controller
        compare(name.text, typed)
        mouseClick(row_item(panel, 2), 200, 16)
        compare(name.text, "b.txt")
        type_text("q")
        mouseClick(row_item(panel, 2), 200, 16)          // same name again: no change of filename
        compare(name.text, "b.txt")
    }

    function test_buttons_raise_cancel_and_confirm() {
        const panel = make({ filename: "a.enc" })
        mouseClick(field(panel, "cancel_button"))
        mouseClick(field(panel, "save_button"))
        compare(events, ["cancel", "confirm"])
    }

    function test_up_button_raises_go_up() {
        const panel = make()
        mouseClick(field(panel, "up_button"))
        compare(events, ["go_up"])
    }

    function test_breadcrumb_segments_data() {
        return [
            { tag: "drive list", labels: ["Poste de travail"], paths: [""], separators: [false] },
            { tag: "drive, root, folder", labels: ["Poste de travail", "C:", "/", "Users"],
              paths: ["", "C:", "C:\\", "C:\\Users"], separators: [true, true, true, false] },
            { tag: "empty", labels: [], paths: [], separators: [] },
        ]
    }

    function test_breadcrumb_segments(data) {
        const panel = make()
        crumbs.clear()
        for (let i = 0; i < data.labels.length; ++i)
            crumbs.append({ path: data.paths[i], label: data.labels[i] })
        waitForRendering(panel)
        const bar = field(panel, "breadcrumb_bar")
        const segs = items(bar.contentItem.children[0].children).filter(c => c.segment !== undefined)
        compare(segs.length, data.labels.length)
        for (let i = 0; i < segs.length; ++i) {
            const label = findChild(segs[i], "crumb_label")
            compare(label.text, data.labels[i])
            compare(findChild(segs[i], "crumb_separator").visible, data.separators[i])
            // The end of a widened label box still navigates; the separator does not.
            mouseClick(label, label.width - 2, label.height / 2)
            const sep = findChild(segs[i], "crumb_separator")
            if (sep.visible)
                mouseClick(sep, sep.width / 2, sep.height / 2)
        }
        compare(events, data.paths.map(p => "navigate:" + p))
    }

    function test_breadcrumb_wider_than_bar_scrolls_and_starts_left() {
        const panel = make()
        crumbs.clear()
        for (let i = 0; i < 30; ++i)
            crumbs.append({ path: "/p" + i, label: "dossier-" + i })
        waitForRendering(panel)
        const bar = field(panel, "breadcrumb_bar")
        verify(bar.contentWidth > bar.width)
        compare(bar.contentX, 0)
        mouseDrag(bar, bar.width - 20, 14, -300, 0)
        tryVerify(() => bar.contentX > 0)
    }

    // Only the visible rows exist, and a row change in place keeps the list where it is.
    function test_long_folder_is_virtual_and_updates_in_place() {
        const panel = make()
        rows.clear()
        for (let i = 0; i < 10000; ++i)
            rows.append({ path: "/f" + i, kind_label: "Fichier", name: "f" + i, size_label: "1 o", is_dir: false, selected: false })
        const list = list_of(panel)
        waitForRendering(panel)
        const rows_made = items(list.contentItem.children).filter(c => c.entry !== undefined).length
        verify(rows_made < 40, "rows created: " + rows_made)
        list.positionViewAtIndex(5000, ListView.Beginning)
        const y = list.contentY
        rows.setProperty(5001, "name", "renamed")
        compare(list.contentY, y)
        compare(findChild(list.itemAtIndex(5001), "row_name").text, "renamed")
    }

    function test_theme_switch_recolours_shown_panel() {
        const panel = make({ error: "erreur" })
        const row = row_item(panel, 0)
        const title = field(panel, "title")
        Corvane.Palette.dark = true
        compare(String(title.color), "#e8e9ed")
        compare(String(findChild(row, "row_name").color), "#e8e9ed")
        compare(String(findChild(row, "row_kind").color), "#9ca3af")
        compare(String(field(panel, "error_line").item.color), "#f87171")
        compare(String(field(panel, "up_button").color), "#1f2126")
    }
}
