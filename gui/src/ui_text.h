// Texts and paths between the engine (UTF-8, std::filesystem) and the App's
// Qt texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QString>

namespace controller {

QString qtext(std::string_view utf8);
std::string utf8(const QString& text);
// A record's path text back to a path, unchanged.
std::filesystem::path to_path(const QString& text);
// A path as the App shows it (invalid names get U+FFFD).
QString path_qtext(const std::filesystem::path& path);

}  // namespace controller
