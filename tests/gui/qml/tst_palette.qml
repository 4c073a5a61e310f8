import QtQuick
import QtTest
import Corvane as Corvane

TestCase {
    name: "Palette"

    function cleanup() { Corvane.Palette.dark = false }

    function test_colours_follow_dark_data() {
        return [
            { tag: "accent", role: "accent", light: "#2563eb", dark: "#588cff" },
            { tag: "background", role: "background", light: "#f5f6f8", dark: "#16171b" },
            { tag: "border", role: "border", light: "#d1d5db", dark: "#33353b" },
            { tag: "danger", role: "danger", light: "#dc2626", dark: "#f87171" },
            { tag: "foreground", role: "foreground", light: "#1a1a1f", dark: "#e8e9ed" },
            { tag: "logo_card", role: "logo_card", light: "#ffffff", dark: "#ffffff" },
            { tag: "muted", role: "muted", light: "#6b7280", dark: "#9ca3af" },
            { tag: "on_accent", role: "on_accent", light: "#ffffff", dark: "#ffffff" },
            { tag: "selection", role: "selection", light: "#dbe7ff", dark: "#2a3f66" },
            { tag: "success", role: "success", light: "#16a34a", dark: "#34d399" },
            { tag: "surface", role: "surface", light: "#ffffff", dark: "#1f2126" },
        ]
    }

    function test_colours_follow_dark(row) {
        compare(String(Corvane.Palette[row.role]), row.light)
        Corvane.Palette.dark = true
        compare(String(Corvane.Palette[row.role]), row.dark)
        Corvane.Palette.dark = false
        compare(String(Corvane.Palette[row.role]), row.light)
    }

    SignalSpy { id: spy; target: Corvane.Palette; signalName: "darkChanged" }

    function test_same_value_notifies_nobody() {
        spy.clear()
        Corvane.Palette.set_dark(false)
        compare(spy.count, 0)
        Corvane.Palette.set_dark(true)
        compare(spy.count, 1)
        Corvane.Palette.dark = true
        compare(spy.count, 1)
    }
}
