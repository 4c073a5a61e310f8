// Path rules of the two in-app browsers as pure text functions. The style is a
// parameter, so the Windows rules (drive and share prefixes, both slashes as
// separators) are exercised on every platform. Paths are UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path_style.h"

namespace path_rules {

using path_style::NATIVE;
using path_style::PathStyle;

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
    ComponentKind kind;
    std::string_view text;  // as written; the root is the style's separator
    std::size_t end;        // offset just past the component in the path
};

bool is_separator(char c, PathStyle style);
char separator(PathStyle style);

// The path cut into components the way the platform does: an optional prefix
// (Windows: "C:", "\\server\share", "\\?\...", "\\.\dev"), an optional root,
// then the names; repeated separators and "." after the first position are
// not components.
std::vector<Component> components(std::string_view path, PathStyle style);

// The containing folder: none for a root, a prefix or an empty path; the
// empty text for a single relative name.
std::optional<std::string> parent(std::string_view path, PathStyle style);

// The final component when it is a name (none for a root, "..", empty).
std::optional<std::string> file_name(std::string_view path, PathStyle style);

// File name without its extension: the text before the last ".", unless that
// dot starts the name. None when there is no file name.
std::optional<std::string> file_stem(std::string_view path, PathStyle style);

// The text after the last "." of the file name, when that dot does not start
// it (may be empty for a name ending with a dot).
std::optional<std::string> extension(std::string_view path, PathStyle style);

// Appends `more` to `base` with the platform's joining rules: an absolute
// `more` replaces `base`, a rooted one keeps only `base`'s prefix, a relative
// one gets a separator unless `base` is empty, ends with one or is a bare drive.
std::string join(std::string_view base, std::string_view more, PathStyle style);

}  // namespace path_rules
