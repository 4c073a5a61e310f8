import QtQuick
import Corvane as Corvane

// A file's name in a list row: one line, at the start of its cell whatever its script
// (the text keeps its own direction inside), elided at its end. Characters that would
// break the line or draw nothing are shown as marks; assistive technology still reads
// the name as it is.
Text {
    property string name: ""

    function shown(raw) {
        return raw.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, (c) => {
            if (c === "\t") return "⇥"
            if (c === "\n" || c === "\r" || c === "\u0085" || c === "\u2028" || c === "\u2029") return "⏎"
            return "\ufffd"
        })
    }

    text: shown(name)
    textFormat: Text.PlainText
    font.pixelSize: 13
    color: Corvane.Palette.foreground
    elide: Text.ElideRight
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    Accessible.role: Accessible.StaticText
    Accessible.name: name
}
