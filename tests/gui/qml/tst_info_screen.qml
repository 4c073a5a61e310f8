import QtQuick
import QtTest
import Corvane as Corvane

TestCase {
    id: testCase
    name: "InfoScreen"
    when: windowShown
    visible: true
    width: 900
    height: 584

    Component {
        id: screenComponent
        Corvane.InfoScreen {
            width: testCase.width
            height: testCase.height
        }
    }

    Component {
        id: threeComponents
        ListModel {
            ListElement { license: "Apache-2.0"; name_version: "OpenSSL 3.0.19"; note: "" }
            ListElement { license: "MIT OR Apache-2.0"; name_version: "corvane_core 2.1.0"; note: "" }
            ListElement { license: "Zlib"; name_version: "zlib 1.2.13"; note: "" }
        }
    }

    Component {
        id: paragraphsComponent
        ListModel {
            ListElement { text: "Third-party software used by Corvane" }
            ListElement { text: "\nA paragraph that begins with a line break." }
            ListElement { text: "Line one\nLine two" }
        }
    }

    // Reference for what a string looks like drawn as plain text at a given size.
    Component {
        id: plainReference
        Text { textFormat: Text.PlainText }
    }

    function cleanup() { Corvane.Palette.dark = false }

    function make(props) {
        const screen = createTemporaryObject(screenComponent, testCase, props || {})
        verify(screen, "screen created")
        waitForRendering(screen)
        return screen
    }

    function named(root, name) {
        const item = findChild(root, name)
        verify(item, "element " + name)
        return item
    }

    function panelName(screen) {
        const item = named(screen, "panelSlot").item
        return item ? item.objectName : ""
    }

    function waitForPanel(screen, name) {
        tryCompare(named(screen, "panelSlot"), "status", Loader.Ready)
        compare(panelName(screen), name)
        return named(screen, "panelSlot").item
    }

    // --- panel choice -------------------------------------------------------------

    function test_panel_states() {
        // Each step clicks one control and names the panel that must then fill the slot.
        const steps = [
            { click: "", panel: "licenseListPanel" },
            { click: "fullTextsButton", panel: "licenseTextsPanel" },
            { click: "tab1", panel: "appLicensePanel" },
            { click: "tab1", panel: "appLicensePanel" },
            { click: "tab0", panel: "licenseTextsPanel" },      // the full texts stay asked for
            { click: "tab0", panel: "licenseTextsPanel" },
            { click: "componentListButton", panel: "licenseListPanel" },
            { click: "tab1", panel: "appLicensePanel" },
            { click: "tab0", panel: "licenseListPanel" },
            { click: "fullTextsButton", panel: "licenseTextsPanel" },
            { click: "tab1", panel: "appLicensePanel" },
            { click: "new visit", panel: "licenseListPanel" },   // nothing survives a visit
        ]
        let screen = make({ licenses: createTemporaryObject(threeComponents, testCase) })
        for (const step of steps) {
            if (step.click === "new visit") {
                screen.destroy()
                wait(0)
                screen = make()
            } else if (step.click !== "") {
                mouseClick(named(screen, step.click))
            }
            waitForPanel(screen, step.panel)
            compare(screen.active_tab, step.panel === "appLicensePanel" ? 1 : 0, step.click)
        }
    }

    function test_back_is_the_only_signal() {
        const screen = make()
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "back" })
        mouseClick(named(screen, "tab1"))
        mouseClick(named(screen, "tab0"))
        compare(spy.count, 0)
        mouseClick(named(screen, "backButton"))
        compare(spy.count, 1)
    }

    Component { id: signalSpyComponent; SignalSpy {} }

    function test_tab_click_outside_left_button_does_nothing() {
        const screen = make()
        mouseClick(named(screen, "tab1"), 5, 5, Qt.RightButton)
        compare(screen.active_tab, 0)
        mouseClick(named(screen, "tab1"), 5, 5, Qt.LeftButton)
        compare(screen.active_tab, 1)
    }

    // --- header of the list -------------------------------------------------------

    function test_count_header_follows_row_count() {
        const model = createTemporaryObject(threeComponents, testCase)
        const screen = make({ licenses: model })
        const header = named(waitForPanel(screen, "licenseListPanel"), "countHeader")
        compare(header.text, "Composants tiers utilisés par cette application et leur licence respective ("
                + "3 composants, liste générée automatiquement à la compilation).")
        model.append({ license: "MIT", name_version: "x 1", note: "" })
        verify(header.text.indexOf("(4 composants,") > 0, header.text)
        screen.licenses = []
        verify(header.text.indexOf("(0 composants,") > 0, header.text)
        // An empty list still leads to the full texts.
        mouseClick(named(screen, "fullTextsButton"))
        waitForPanel(screen, "licenseTextsPanel")
    }

    function test_count_header_with_many_rows_has_no_separator() {
        const rows = []
        for (let i = 0; i < 1234; ++i)
            rows.push({ license: "MIT", name_version: "c" + i + " 1.0", note: "" })
        const screen = make({ licenses: rows })
        const panel = waitForPanel(screen, "licenseListPanel")
        verify(named(panel, "countHeader").text.indexOf("(1234 composants,") > 0)
        // Only the rows in view exist.
        const list = named(panel, "componentList")
        verify(list.itemAtIndex(0) !== null)
        verify(list.itemAtIndex(1233) === null)
    }

    // --- engine line and header ---------------------------------------------------

    function test_engine_line_data() {
        return [
            { tag: "version", version: "2.1.0", shown: true },
            { tag: "empty", version: "", shown: false },
            { tag: "blank", version: " ", shown: true },
        ]
    }

    function test_engine_line(row) {
        const screen = make({ core_version: row.version })
        const line = named(screen, "engineLine")
        compare(line.visible, row.shown)
        compare(line.text, "Moteur cryptographique (corvane_core) v" + row.version)
        // A missing line leaves no gap: the badge box follows the header after one spacing.
        const box = named(screen, "badgeBox")
        const back = named(screen, "backButton")
        const headerBottom = back.mapToItem(screen, 0, back.height).y
        const boxTop = box.mapToItem(screen, 0, 0).y
        if (row.shown)
            compare(boxTop, line.mapToItem(screen, 0, line.height).y + 16)
        else
            compare(boxTop, headerBottom + 16)
    }

    function test_badge_box_and_tabs_geometry() {
        for (const w of [900, 420]) {
            const screen = make()
            screen.width = w
            waitForRendering(screen)
            const box = named(screen, "badgeBox")
            compare(box.width, 170)
            compare(box.height, 96)
            compare(box.mapToItem(screen, 0, 0).x, 32)
            const tab0 = named(screen, "tab0"), tab1 = named(screen, "tab1")
            compare(tab0.height, 32)
            fuzzyCompare(tab0.width + 8 + tab1.width, w - 64, 0.01)
            verify(tab1.width > tab0.width)
            // The width left after both labels is shared equally.
            fuzzyCompare(tab1.width - tab0.width, tab1.natural_width - tab0.natural_width, 0.01)
            const version = named(screen, "toolkitVersion")
            verify(/^Qt 6\.\d+\.\d+/.test(version.text), version.text)
        }
    }

    function test_colours_follow_scheme() {
        const screen = make()
        const tab0 = named(screen, "tab0"), tab1 = named(screen, "tab1")
        const box = named(screen, "badgeBox")
        for (const dark of [false, true]) {
            Corvane.Palette.dark = dark
            compare(tab0.color, Corvane.Palette.accent)
            compare(tab1.color, Corvane.Palette.surface)
            compare(tab0.border.color, Corvane.Palette.border)
            compare(box.color, Qt.color("#ffffff"))
            compare(box.border.color, Corvane.Palette.border)
            compare(named(screen, "engineLine").color, Corvane.Palette.muted)
        }
    }

    // --- rows ---------------------------------------------------------------------

    function test_component_rows() {
        const wide = "A component name that is far wider than the card it is shown in, "
                   + "so it must stay on one line and be cut off at the inner edge 1.0"
        const screen = make({ licenses: [
            { license: "MIT", name_version: "plain 1.0", note: "" },
            { license: "Zlib", name_version: "noted 2.0", note: "A note" },
            { license: "Apache-2.0", name_version: wide, note: "" },
        ] })
        const list = named(waitForPanel(screen, "licenseListPanel"), "componentList")
        tryVerify(() => list.itemAtIndex(2) !== null)
        const plain = list.itemAtIndex(0), noted = list.itemAtIndex(1), cut = list.itemAtIndex(2)
        verify(!named(plain, "noteLine").visible)
        verify(named(noted, "noteLine").visible)
        compare(noted.height, plain.height + 2 + named(noted, "noteLine").height)
        // Cards touch: no gap between rows.
        compare(noted.y, plain.y + plain.height)
        compare(cut.y, noted.y + noted.height)
        compare(cut.height, plain.height)
        const nameLine = named(cut, "nameLine")
        compare(nameLine.width, cut.width - 20)
        compare(nameLine.lineCount, 1)
        verify(nameLine.clip && nameLine.implicitWidth > nameLine.width)
        compare(cut.width, list.width)
    }

    function test_paragraph_rows_wrap_to_width() {
        const longText = "Permission is hereby granted, free of charge, to any person obtaining a copy "
                   + "of this software and associated documentation files, to deal in the Software "
                   + "without restriction, including without limitation the rights to use, copy."
        const screen = make({ license_texts: ["Title", longText, "\nStarts with a line break", "One\nTwo\nThree"] })
        mouseClick(named(screen, "fullTextsButton"))
        const list = named(waitForPanel(screen, "licenseTextsPanel"), "licenceTextList")
        tryVerify(() => list.itemAtIndex(3) !== null)
        for (let i = 0; i < 4; ++i) {
            const row = list.itemAtIndex(i)
            const paragraph = named(row, "paragraph")
            compare(row.height, paragraph.height + 8)
            compare(paragraph.width, list.width - 12)
            if (i > 0)
                compare(row.y, list.itemAtIndex(i - 1).y + list.itemAtIndex(i - 1).height)
        }
        compare(named(list.itemAtIndex(0), "paragraph").text, "Title")
        compare(named(list.itemAtIndex(2), "paragraph").lineCount, 2)   // empty first line kept
        compare(named(list.itemAtIndex(3), "paragraph").lineCount, 3)
        const longRow = list.itemAtIndex(1)
        const before = named(longRow, "paragraph").lineCount
        screen.width = 360
        tryVerify(() => named(longRow, "paragraph").lineCount > before)
        compare(longRow.height, named(longRow, "paragraph").height + 8)
        screen.width = testCase.width
        tryCompare(named(longRow, "paragraph"), "lineCount", before)
    }

    function test_paragraphs_from_list_model() {
        const screen = make({ license_texts: createTemporaryObject(paragraphsComponent, testCase) })
        mouseClick(named(screen, "fullTextsButton"))
        const list = named(waitForPanel(screen, "licenseTextsPanel"), "licenceTextList")
        compare(list.count, 3)
        tryVerify(() => list.itemAtIndex(2) !== null)
        compare(named(list.itemAtIndex(1), "paragraph").text, "\nA paragraph that begins with a line break.")
    }

    // --- texts from outside are never markup --------------------------------------

    function test_outside_texts_are_plain_data() {
        return [
            { tag: "component name", where: "name" },
            { tag: "licence expression", where: "licence" },
            { tag: "note", where: "note" },
            { tag: "licence paragraph", where: "paragraph" },
            { tag: "application licence", where: "app" },
        ]
    }

    function test_outside_texts_are_plain(row) {
        const markup = "<b>bold</b> &amp; <i>x</i>"
        const screen = make({
            licenses: [{ license: row.where === "licence" ? markup : "MIT",
                         name_version: row.where === "name" ? markup : "n 1",
                         note: row.where === "note" ? markup : "" }],
            license_texts: [markup],
            app_license: markup,
        })
        let shown, pixelSize
        if (row.where === "paragraph") {
            mouseClick(named(screen, "fullTextsButton"))
            const list = named(waitForPanel(screen, "licenseTextsPanel"), "licenceTextList")
            tryVerify(() => list.itemAtIndex(0) !== null)
            shown = named(list.itemAtIndex(0), "paragraph")
        } else if (row.where === "app") {
            mouseClick(named(screen, "tab1"))
            shown = named(waitForPanel(screen, "appLicensePanel"), "licenceText")
        } else {
            const list = named(waitForPanel(screen, "licenseListPanel"), "componentList")
            tryVerify(() => list.itemAtIndex(0) !== null)
            shown = named(list.itemAtIndex(0), { name: "nameLine", licence: "licenceLine", note: "noteLine" }[row.where])
        }
        const reference = createTemporaryObject(plainReference, testCase,
            { text: markup, "font.pixelSize": shown.font.pixelSize, "font.weight": shown.font.weight })
        compare(shown.text, markup)
        // Drawn as markup, the tags would vanish and the text would be narrower.
        compare(shown.contentWidth, reference.contentWidth)
    }

    // --- application licence ------------------------------------------------------

    function test_app_licence_panel() {
        const lines = []
        for (let i = 0; i < 80; ++i)
            lines.push("Line " + i + " of the notice, long enough to be a sentence.   ")
        const notice = lines.join("\n")
        const screen = make({ app_license: notice })
        mouseClick(named(screen, "tab1"))
        let panel = waitForPanel(screen, "appLicensePanel")
        const intro = named(panel, "introduction")
        const text = named(panel, "licenceText")
        compare(intro.text, "Corvane est distribué sous la licence MIT, dont le texte suit. Le moteur "
                + "cryptographique (corvane_core) et les composants tiers conservent leur propre "
                + "licence : voir l'onglet « Licences ».")
        compare(text.text, notice)
        compare(intro.color, Corvane.Palette.muted)
        compare(text.color, Corvane.Palette.foreground)
        compare(intro.y, 0)
        compare(text.y, intro.height + 14)
        compare(intro.width, panel.width - 12)
        compare(text.width, panel.width - 12)
        compare(text.lineCount, 80)

        // Taller than the panel: dragging scrolls, there is no scroll bar.
        const area = named(panel, "appLicenceArea")
        verify(area.contentHeight > area.height)
        mouseDrag(area, area.width / 2, area.height - 10, 0, -200)
        tryVerify(() => area.contentY > 0)
        // A new showing starts at the top.
        mouseClick(named(screen, "tab0"))
        waitForPanel(screen, "licenseListPanel")
        mouseClick(named(screen, "tab1"))
        panel = waitForPanel(screen, "appLicensePanel")
        compare(named(panel, "appLicenceArea").contentY, 0)
    }

    function test_short_app_licence_does_not_scroll() {
        const screen = make({ app_license: "" })
        mouseClick(named(screen, "tab1"))
        const panel = waitForPanel(screen, "appLicensePanel")
        const area = named(panel, "appLicenceArea")
        compare(area.contentHeight, area.height)
        compare(named(panel, "licenceText").text, "")
        verify(named(panel, "introduction").height > 0)
    }

    function test_full_texts_start_at_top_again() {
        const paragraphs = []
        for (let i = 0; i < 300; ++i)
            paragraphs.push("Paragraph " + i)
        const screen = make({ license_texts: paragraphs })
        mouseClick(named(screen, "fullTextsButton"))
        let list = named(waitForPanel(screen, "licenseTextsPanel"), "licenceTextList")
        list.positionViewAtEnd()
        verify(list.contentY > 0)
        mouseClick(named(screen, "tab1"))
        waitForPanel(screen, "appLicensePanel")
        mouseClick(named(screen, "tab0"))
        list = named(waitForPanel(screen, "licenseTextsPanel"), "licenceTextList")
        verify(list.atYBeginning)
        verify(list.itemAtIndex(0) !== null)
        verify(list.itemAtIndex(299) === null)
    }
}
