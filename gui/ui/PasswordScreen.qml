// Password screen: a new password with strength feedback and confirmation
// (encrypt mode), or the container's password (decrypt mode).
// Judges nothing itself: every edit goes out through password_edited /
// confirm_edited and the verdicts come back through the inputs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane as Corvane

Rectangle {
    id: screen

    // Inputs, bound one way by the root window.
    property bool is_encrypt_mode: true
    property bool acceptable: false
    property bool confirm_has_content: false
    property bool match_ok: false
    property bool meets_length: false
    property bool meets_score: false
    property int score: 0
    property string score_label: ""
    property string validation_error: ""
    property string warning: ""

    // Private: only the show/hide button (or a field's reveal icon) changes it.
    property bool show_password: false

    signal password_edited(string text)
    signal confirm_edited(string text)
    signal back()
    signal proceed()

    color: Corvane.Palette.background
    // The column and its padding, for the root window's layout: every control at its
    // natural size and the one-line texts uncut.
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.implicitHeight + 64

    function toggle_reveal() { show_password = !show_password }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 32
        spacing: 20

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.minimumWidth: Math.ceil(implicitWidth)
            text: screen.is_encrypt_mode ? "Choisissez un mot de passe" : "Saisissez le mot de passe"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Corvane.Palette.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            objectName: "card"
            Layout.fillWidth: true
            Layout.minimumWidth: card_column.Layout.minimumWidth + 40
            Layout.preferredHeight: card_column.implicitHeight + 40
            color: Corvane.Palette.surface
            border.width: 1
            border.color: Corvane.Palette.border
            radius: 10

            ColumnLayout {
                id: card_column
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 20
                spacing: 14

                Text {
                    Layout.fillWidth: true
                    text: "Mot de passe"
                    font.pixelSize: 12
                    color: Corvane.Palette.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    EditField {
                        id: password_field
                        objectName: "password_field"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        password_mode: true
                        revealed: screen.show_password
                        reveal_self: false
                        placeholderText: screen.is_encrypt_mode ? "Au moins " + Corvane.PasswordRules.min_length + " caractères" : "Mot de passe de l'archive"
                        onEdited: function (text) { screen.password_edited(text) }
                        onReveal_clicked: screen.toggle_reveal()
                    }

                    PushButton {
                        objectName: "reveal_button"
                        Layout.fillHeight: true
                        Layout.preferredWidth: 90
                        Layout.minimumWidth: 90
                        Layout.maximumWidth: 90
                        text: screen.show_password ? "Masquer" : "Afficher"
                        onClicked: screen.toggle_reveal()
                    }
                }

                StrengthMeter {
                    objectName: "strength_meter"
                    visible: screen.is_encrypt_mode
                    score: screen.score
                    meets_score: screen.meets_score
                }

                StrengthLabel {
                    objectName: "strength_label"
                    visible: screen.is_encrypt_mode
                    score_label: screen.score_label
                }

                StrengthWarning {
                    objectName: "strength_warning"
                    visible: screen.is_encrypt_mode && screen.warning.length > 0
                    warning: screen.warning
                }

                PasswordChecklist {
                    objectName: "checklist"
                    visible: screen.is_encrypt_mode
                    meets_length: screen.meets_length
                    meets_score: screen.meets_score
                }

                Text {
                    objectName: "confirm_label"
                    Layout.fillWidth: true
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: screen.is_encrypt_mode
                    text: "Confirmation"
                    font.pixelSize: 12
                    color: Corvane.Palette.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                EditField {
                    id: confirm_field
                    objectName: "confirm_field"
                    Layout.fillWidth: true
                    visible: screen.is_encrypt_mode
                    password_mode: true
                    revealed: screen.show_password
                    reveal_self: false
                    placeholderText: "Ressaisissez le mot de passe"
                    onEdited: function (text) { screen.confirm_edited(text) }
                    onReveal_clicked: screen.toggle_reveal()
                }

                Text {
                    objectName: "mismatch_line"
                    Layout.fillWidth: true
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: screen.is_encrypt_mode && screen.confirm_has_content && !screen.match_ok
                    text: "\u2717 Les deux saisies ne correspondent pas"
                    font.pixelSize: 12
                    color: Corvane.Palette.danger
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    objectName: "validation_error"
                    Layout.fillWidth: true
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: screen.validation_error.length > 0
                    text: screen.validation_error
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Corvane.Palette.danger
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        RowLayout {
            objectName: "bottom_row"
            Layout.fillWidth: true
            spacing: 12

            Item { Layout.fillWidth: true }

            PushButton {
                objectName: "back_button"
                text: "Retour"
                onClicked: screen.back()
            }

            PushButton {
                objectName: "proceed_button"
                text: "Continuer"
                highlighted: true
                enabled: screen.acceptable
                onClicked: screen.proceed()
            }
        }
    }
}
