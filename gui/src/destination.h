// The destination browser: a folder pane with the output name, the output
// proposed beside the inputs, and the destination the user confirms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "app.h"
#include "folder_pane.h"
#include "path_rules.h"

namespace controller {

struct PickerState;

struct DestState : FolderPane {
    DestState() : FolderPane(DEST_PANE) {}

    std::string output_name;
    std::optional<std::filesystem::path> chosen_destination;
    // Why the confirmed destination cannot be used (no folder, unsafe name).
    std::optional<std::string> chosen_error;
};

// Lists `folder` in the destination browser; a failure shows only on its error line.
inline void navigate_dest_to(App& app, DestState& dest, const std::filesystem::path& folder) {
    dest.navigate(app, folder);
}

// Proposes the output for the selection and lists its folder.
void dest_open(App& app, const PickerState& picker, DestState& dest);
// A valid file row gives its name to the output.
void dest_row_clicked(App& app, DestState& dest, int row);
// Fixes the output: the folder listed joined with the name, and why it cannot be used, if so.
void dest_confirm(DestState& dest, bool encrypting);

// Output proposed for the inputs: "<name>.enc" beside a single input, or
// "archive.enc" beside the first of several.
std::string default_output_path(const std::vector<std::string>& paths,
                                path_rules::PathStyle style = path_rules::NATIVE);
// "<stem>_dechiffre" beside the container.
std::string default_decrypt_dir(std::string_view container, path_rules::PathStyle style = path_rules::NATIVE);
// A name that joined to a folder stays a child of it: one plain component.
bool is_plain_name(std::string_view name, path_rules::PathStyle style = path_rules::NATIVE);
bool is_absolute(std::string_view path, path_rules::PathStyle style = path_rules::NATIVE);
// The French error line for an output that cannot be written, or none.
std::optional<std::string> destination_error(std::string_view folder, std::string_view name, bool encrypting,
                                             path_rules::PathStyle style = path_rules::NATIVE);

}  // namespace controller
