/*
 * Works out, edits and checks the output location for the destination browser. dest_open proposes
 * a default from the picker selection, row clicks and the name field fill output_name, and
 * dest_confirm joins that name to the listed folder and records whether the result can be used.
 * The path helpers work on UTF-8 text under a PathStyle that defaults to native.
 */
#include "destination.h"

#include "path_text.h"
#include "picker.h"
#include "text_rules.h"
#include "ui_text.h"

namespace controller {

using path_rules::PathStyle;

// Returns early without a selection. Decryption uses only the first selected path. The proposed
// output is split into folder and name, and the folder is then listed.
void dest_open(App& app, const PickerState& picker, DestState& dest) {
    if (!picker.selection || picker.selection->size() == 0) return;
    std::vector<std::string> paths;
    for (const SelectedItem& item : picker.selection->rows()) paths.push_back(utf8(item.path));
    const std::string output =
        app.get_is_encrypt_mode() ? default_output_path(paths) : default_decrypt_dir(paths.front());
    const std::string folder = path_rules::parent(output, path_rules::NATIVE).value_or("");
    const std::string name = path_rules::file_name(output, path_rules::NATIVE).value_or("");
    dest.output_name = name;
    app.set_dest_filename(qtext(name));
    navigate_dest_to(app, dest, path_text::path_from_utf8(folder));
}

// Out-of-range rows and folder rows are ignored. Only a file row copies its name into both the
// state and the name field.
void dest_row_clicked(App& app, DestState& dest, int row) {
    if (!dest.entries || !dest.entries->valid_row(row)) return;
    const FileEntry& entry = dest.entries->at(row);
    if (entry.is_dir) return;
    dest.output_name = utf8(entry.name);
    app.set_dest_filename(entry.name);
}

// chosen_destination is set even when chosen_error is set, so users of it must check the error. An
// empty current folder gives non-absolute text and therefore the "open a folder first" line.
void dest_confirm(DestState& dest, bool encrypting) {
    const std::string folder = fs_browser::path_text(dest.current_dir);
    dest.chosen_destination = path_text::path_from_utf8(path_rules::join(folder, dest.output_name, path_rules::NATIVE));
    dest.chosen_error = destination_error(folder, dest.output_name, encrypting);
}

// Requires at least one path. A single input gives "<name>.enc"; several give "archive.enc" in the
// first path's folder.
std::string default_output_path(const std::vector<std::string>& paths, PathStyle style) {
    const std::string folder = path_rules::parent(paths.front(), style).value_or("");
    if (paths.size() == 1) {
        const std::string name = path_rules::file_name(paths.front(), style).value_or("archive");
        return path_rules::join(folder, name + ".enc", style);
    }
    return path_rules::join(folder, "archive.enc", style);
}

// Falls back to "archive" as the stem when none is found.
std::string default_decrypt_dir(std::string_view container, PathStyle style) {
    const std::string folder = path_rules::parent(container, style).value_or("");
    const std::string stem = path_rules::file_stem(container, style).value_or("archive");
    return path_rules::join(folder, stem + "_dechiffre", style);
}

// Exactly one Normal component whose text is the entire name.
bool is_plain_name(std::string_view name, PathStyle style) {
    const auto comps = path_rules::components(name, style);
    return comps.size() == 1 && comps.front().kind == path_rules::ComponentKind::Normal &&
           comps.front().text.size() == name.size();
}

// An empty component list is never absolute. Non-Posix styles need a prefix followed by a root.
bool is_absolute(std::string_view path, PathStyle style) {
    const auto comps = path_rules::components(path, style);
    if (comps.empty()) return false;
    if (style == PathStyle::Posix) return comps.front().kind == path_rules::ComponentKind::RootDir;
    return comps.size() >= 2 && comps[0].kind == path_rules::ComponentKind::Prefix &&
           comps[1].kind == path_rules::ComponentKind::RootDir;
}

// The first failing check wins, in the order NUL, folder, name.
std::optional<std::string> destination_error(std::string_view folder, std::string_view name, bool encrypting,
                                             PathStyle style) {
    const std::string kind = encrypting ? "Nom de fichier invalide" : "Nom de dossier invalide";
    if (text_rules::contains_nul(name)) return kind + " : le nom contient un caractère nul.";
    if (!is_absolute(folder, style))
        return std::string("Ouvrez d'abord un dossier de destination : le résultat ne peut pas être placé ici.");
    if (!is_plain_name(name, style))
        return kind + " : saisissez un nom sans séparateur de chemin, autre que « . » et « .. ».";
    return std::nullopt;
}

}  // namespace controller
