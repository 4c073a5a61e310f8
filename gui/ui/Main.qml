import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Corvane as Corvane

// Root window: the top bar above the one screen chosen by current_screen and show_picker.
Window {
    id: root

    required property Corvane.App app

    // The preferred size: App::show fits it to the screen the window opens on.
    width: 900
    height: 640
    visible: false
    title: "Chiffrement de fichiers"
    color: Corvane.Palette.background
    minimumWidth: column.Layout.minimumWidth
    minimumHeight: column.Layout.minimumHeight

    readonly property int screen_number: app ? app.current_screen : Corvane.Screen.Home
    readonly property bool picker_shown: app ? app.show_picker : false

    // The multi-step answers run here, in the root, so that they finish even though the
    // first step destroys the screen that raised them. Each step checks that the App
    // still exists.
    function choose_mode(encrypt) {
        if (!app) return
        app.is_encrypt_mode = encrypt
        if (!app) return
        app.mode_changed()
        if (!app) return
        app.current_screen = Corvane.Screen.Password
    }
    function open_picker() {
        if (!app) return
        app.show_picker = true
        if (!app) return
        app.picker_open()
    }
    function cancel_picker() {
        if (!app) return
        app.show_picker = false
        if (!app) return
        app.picker_cancel()
    }
    function validate_picker() {
        if (!app) return
        app.picker_validate()
        if (!app) return
        app.show_picker = false
    }
    function open_destination() {
        if (!app) return
        app.current_screen = Corvane.Screen.Destination
        if (!app) return
        app.dest_open()
    }
    function confirm_destination() {
        if (!app) return
        app.dest_confirm()
        if (!app) return
        app.current_screen = Corvane.Screen.Progress
        if (!app) return
        if (app.is_encrypt_mode)
            app.start_encryption()
        else
            app.start_decryption()
    }
    function set_screen(value) {
        if (app) app.current_screen = value
    }

    // One slot per screen: the screen exists only while its condition holds, and an
    // inactive slot takes no room in the column.
    component ScreenSlot: Loader {
        visible: active
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
        Layout.minimumHeight: item ? item.Layout.minimumHeight : 0
    }

    // The screens reach the root by its id from inside their slots' Components; the
    // linter of Qt 6.4 takes that for unqualified access, and binding the Components
    // (pragma ComponentBehavior) would keep the slots from creating them.
    // qmllint disable unqualified
    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 0

        TopBar {
            objectName: "top_bar"
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.minimumHeight: 56
            Layout.maximumHeight: 56
            onShow_info: root.set_screen(Corvane.Screen.Info)
        }

        ScreenSlot {
            objectName: "main_slot"
            active: root.screen_number === Corvane.Screen.Home && !root.picker_shown
            sourceComponent: Component {
                MainScreen {
                    objectName: "main_screen"
                    selected_items: root.app ? root.app.selected_items : null
                    onBrowse: root.open_picker()
                    onChoose_encrypt: root.choose_mode(true)
                    onChoose_decrypt: root.choose_mode(false)
                    onRemove_selected_item: (row) => { if (root.app) root.app.remove_selected_item(row) }
                }
            }
        }

        ScreenSlot {
            objectName: "picker_slot"
            active: root.screen_number === Corvane.Screen.Home && root.picker_shown
            sourceComponent: Component {
                FilePickerPanel {
                    objectName: "picker_screen"
                    breadcrumb: root.app ? root.app.picker_breadcrumb : null
                    entries: root.app ? root.app.picker_entries : null
                    error: root.app ? root.app.picker_error : ""
                    path_input: root.app ? root.app.picker_path_input : ""
                    selected_count: root.app ? root.app.picker_selected_count : 0
                    onNavigate: (path) => { if (root.app) root.app.picker_navigate(path) }
                    onGo_up: { if (root.app) root.app.picker_go_up() }
                    onPath_submitted: (text) => { if (root.app) root.app.picker_path_submitted(text) }
                    onRow_pointer: (row, control, shift) => { if (root.app) root.app.picker_row_pointer(row, control, shift) }
                    onRow_double_clicked: (row) => { if (root.app) root.app.picker_row_double_clicked(row) }
                    onCancel: root.cancel_picker()
                    onValidate: root.validate_picker()
                }
            }
        }

        ScreenSlot {
            objectName: "password_slot"
            active: root.screen_number === Corvane.Screen.Password
            sourceComponent: Component {
                PasswordScreen {
                    objectName: "password_screen"
                    is_encrypt_mode: root.app ? root.app.is_encrypt_mode : true
                    acceptable: root.app ? root.app.password_acceptable : false
                    confirm_has_content: root.app ? root.app.password_confirm_has_content : false
                    match_ok: root.app ? root.app.password_match_ok : false
                    meets_length: root.app ? root.app.password_meets_length : false
                    meets_score: root.app ? root.app.password_meets_score : false
                    score: root.app ? root.app.password_score : 0
                    score_label: root.app ? root.app.password_score_label : ""
                    validation_error: root.app ? root.app.password_validation_error : ""
                    warning: root.app ? root.app.password_warning : ""
                    onPassword_edited: (text) => { if (root.app) root.app.password_edited(text) }
                    onConfirm_edited: (text) => { if (root.app) root.app.confirm_edited(text) }
                    onBack: root.set_screen(Corvane.Screen.Home)
                    onProceed: root.open_destination()
                }
            }
        }

        ScreenSlot {
            objectName: "dest_slot"
            active: root.screen_number === Corvane.Screen.Destination
            sourceComponent: Component {
                DestinationPanel {
                    objectName: "dest_screen"
                    breadcrumb: root.app ? root.app.dest_breadcrumb : null
                    entries: root.app ? root.app.dest_entries : null
                    error: root.app ? root.app.dest_error : ""
                    filename: root.app ? root.app.dest_filename : ""
                    path_input: root.app ? root.app.dest_path_input : ""
                    is_encrypt_mode: root.app ? root.app.is_encrypt_mode : true
                    onNavigate: (path) => { if (root.app) root.app.dest_navigate(path) }
                    onGo_up: { if (root.app) root.app.dest_go_up() }
                    onPath_submitted: (text) => { if (root.app) root.app.dest_path_submitted(text) }
                    onRow_clicked: (row) => { if (root.app) root.app.dest_row_clicked(row) }
                    onRow_double_clicked: (row) => { if (root.app) root.app.dest_row_double_clicked(row) }
                    onFilename_edited: (text) => { if (root.app) root.app.dest_filename_edited(text) }
                    onCancel: root.set_screen(Corvane.Screen.Password)
                    onConfirm: root.confirm_destination()
                }
            }
        }

        ScreenSlot {
            objectName: "progress_slot"
            active: root.screen_number === Corvane.Screen.Progress
            sourceComponent: Component {
                ProgressScreen {
                    objectName: "progress_screen"
                    title: !root.app || root.app.is_encrypt_mode ? "Chiffrement en cours…" : "Déchiffrement en cours…"
                    percent: root.app ? root.app.progress_percent : 0
                    chunk_label: root.app ? root.app.progress_chunk_label : ""
                    onCancel: { if (root.app) root.app.cancel_encryption() }
                }
            }
        }

        ScreenSlot {
            objectName: "result_slot"
            active: root.screen_number === Corvane.Screen.Result
            sourceComponent: Component {
                ResultScreen {
                    objectName: "result_screen"
                    success: root.app ? root.app.result_success : true
                    title: root.app ? root.app.result_title : ""
                    detail: root.app ? root.app.result_detail : ""
                    onNew_operation: root.set_screen(Corvane.Screen.Home)
                }
            }
        }

        ScreenSlot {
            objectName: "info_slot"
            active: root.screen_number === Corvane.Screen.Info
            sourceComponent: Component {
                InfoScreen {
                    objectName: "info_screen"
                    core_version: root.app ? root.app.core_version : ""
                    app_license: root.app ? root.app.app_license : ""
                    licenses: root.app ? root.app.licenses : null
                    license_texts: root.app ? root.app.license_texts : null
                    onBack: root.set_screen(Corvane.Screen.Home)
                }
            }
        }

        // Fills the area under the top bar when no screen exists (current_screen out of range).
        Item {
            objectName: "empty_area"
            visible: root.screen_number < Corvane.Screen.Home || root.screen_number > Corvane.Screen.Info
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
    // qmllint enable unqualified
}
