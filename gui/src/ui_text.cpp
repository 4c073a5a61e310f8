/*
 * Converts between UTF-8 strings and QString using explicit lengths, so embedded NUL bytes are
 * kept, and between paths and their text through path_text and fs_browser.
 */
#include "ui_text.h"

#include <QByteArray>

#include "fs_browser.h"
#include "path_text.h"

namespace controller {

QString qtext(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string utf8(const QString& text) {
    const QByteArray b = text.toUtf8();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

std::filesystem::path to_path(const QString& text) { return path_text::path_from_utf8(utf8(text)); }

QString path_qtext(const std::filesystem::path& path) { return qtext(fs_browser::path_text(path)); }

}  // namespace controller
