// The licence data built into the program (gui/data, served from :/corvane/data)
// and the transforms that turn it into the information screen's texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace licence_data {

// The engine version shown on the information screen.
inline constexpr std::string_view CORE_VERSION = CORVANE_CORE_VERSION;

struct ComponentRow {
    std::string name;
    std::string version;
    std::string expression;
    bool operator==(const ComponentRow&) const = default;
};

// The application's notice as display text: per line, leading "#" marks and
// then leading white space removed, every "**" and every "<" / ">" dropped;
// lines joined by single line feeds, none after the last.
std::string texte_licence(std::string_view notice);

// Pieces of the text between occurrences of "\n\n", in order and unchanged;
// pieces that are empty or only white space are dropped.
std::vector<std::string> split_paragraphs(std::string_view text);

// Rows of the component table: name TAB version TAB licence expression, one per
// line. Lines that do not have three fields are skipped.
std::vector<ComponentRow> parse_component_table(std::string_view tsv);

// The raw bytes of one built-in data file (empty when it is missing).
std::string read_resource(std::string_view file_name);

// The three licence data items, each named by the built-in file that holds it
// (read_resource gives its bytes): the application's notice (Markdown), the
// component table and the components' full licence texts.
inline constexpr std::string_view APP_LICENSE_NOTICE = "app_license.md";
inline constexpr std::string_view THIRD_PARTY_LICENSES = "third_party_licenses.tsv";
inline constexpr std::string_view THIRD_PARTY_LICENSE_TEXT = "third_party_license_text.txt";

}  // namespace licence_data
