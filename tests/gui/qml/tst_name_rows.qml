import QtQuick
import QtTest
import Corvane as Corvane

// The name cell of the three kinds of list rows (selection, picker, destination),
// over a table of names: every name starts at the cell's start whatever its script,
// stays on one line, shows its line breaks and other control characters as marks,
// and keeps its real text for assistive technology.
TestCase {
    id: test_case
    name: "NameRows"
    width: 600
    height: 200
    when: windowShown
    visible: true

    Component {
        id: selection_row
        Corvane.SelectionRow { width: 500; row_index: 0; size_label: "1 Ko" }
    }
    Component {
        id: picker_row
        Corvane.PickerRow { width: 500; index: 0 }
    }
    Component {
        id: destination_row
        Corvane.DestinationRow { width: 500; index: 0 }
    }

    function cell_of(kind, name) {
        let row
        if (kind === "selection") {
            row = createTemporaryObject(selection_row, test_case, { name: name })
        } else {
            const entry = { name: name, is_dir: false, kind_label: "Fichier", size_label: "1 Ko", selected: false }
            row = createTemporaryObject(kind === "picker" ? picker_row : destination_row, test_case, { entry: entry })
        }
        verify(row)
        const cell = findChild(row, kind === "selection" ? "name" : "row_name")
        verify(cell)
        tryVerify(() => cell.width > 200)
        return cell
    }

    // Whether any pixel of the columns [from, to) of the cell, around its middle line,
    // holds ink (the window's picture: the cell's own grab is offset by its layout).
    function ink_in(image, cell, from, to) {
        const at = cell.mapToItem(test_case, 0, 0)
        for (let x = Math.max(0, Math.floor(from)); x < Math.min(cell.width, to); ++x) {
            for (let y = 8; y < cell.height - 8; ++y) {
                const c = image.pixel(Math.round(at.x) + x, Math.round(at.y) + y)
                if ((c.r + c.g + c.b) / 3 < 0.6) return true
            }
        }
        return false
    }

    function test_names_data() {
        const long_name = "Un nom de fichier vraiment très long qui ne tient pas dans sa cellule ".repeat(3) + ".txt"
        const rows = [
            { name: "notes.txt", shown: "notes.txt" },
            { name: long_name, shown: long_name, elided: true },
            { name: "تقرير سنوي.pdf", shown: "تقرير سنوي.pdf", look: true },
            { name: "דוח שנתי.pdf", shown: "דוח שנתי.pdf", look: true },
            { name: "deux\nlignes.txt", shown: "deux⏎lignes.txt" },
            { name: "fin de ligne\r\n", shown: "fin de ligne⏎⏎" },
            { name: "séparateur\u2028de ligne", shown: "séparateur⏎de ligne" },
            { name: "tab\tulation", shown: "tab⇥ulation" },
            { name: "échap\u001b[31m rouge\u007f", shown: "échap\ufffd[31m rouge\ufffd" },
            { name: "سطر\nثان", shown: "سطر⏎ثان", look: true },
        ]
        const out = []
        for (const kind of ["selection", "picker", "destination"])
            for (const r of rows)
                out.push({ tag: kind + ": " + JSON.stringify(r.name).slice(0, 30), kind: kind, name: r.name,
                           shown: r.shown, elided: !!r.elided, look: !!r.look })
        return out
    }

    function test_names(data) {
        const cell = cell_of(data.kind, data.name)
        compare(cell.text, data.shown)
        compare(cell.Accessible.name, data.name)
        compare(cell.lineCount, 1)
        compare(cell.effectiveHorizontalAlignment, Text.AlignLeft)
        compare(cell.truncated, data.elided)
        // Drawn from the start of the cell, not pushed to its end by a right-to-left script.
        if (data.look) {
            const image = grabImage(test_case)
            verify(ink_in(image, cell, 0, 4), "ink at the cell's start")
            verify(!ink_in(image, cell, cell.contentWidth + 4, cell.width), "ink after the text's width")
        }
    }
}
