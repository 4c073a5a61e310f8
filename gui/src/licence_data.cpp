/*
 * Turns the built-in licence files into the information screen's texts. read_resource fetches raw
 * bytes from the Qt resource tree, texte_licence strips light Markdown from the notice line by
 * line, split_paragraphs cuts text at blank lines, and parse_component_table reads the
 * tab-separated component list. Only ASCII bytes are matched, so multi-byte UTF-8 passes through
 * unchanged.
 */
#include "licence_data.h"

#include <QFile>
#include <QString>

#include "text_rules.h"

namespace licence_data {

namespace {

// The steps run in order: leading '#'s, then leading space, then "**" pairs, then angle brackets.
// "## **Licence** <MIT>" gives "Licence MIT".
std::string transform_line(std::string_view line) {
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    line = text_rules::trim_start(line.substr(hashes));
    std::string no_bold;
    no_bold.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Pairs are taken left to right, so "***a" loses its first two stars and keeps "*a".
        if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
            ++i;
            continue;
        }
        no_bold.push_back(line[i]);
    }
    std::string out;
    out.reserve(no_bold.size());
    for (char c : no_bold)
        if (c != '<' && c != '>') out.push_back(c);
    return out;
}

}  // namespace

std::string texte_licence(std::string_view notice) {
    std::string out;
    out.reserve(notice.size());
    std::size_t pos = 0;
    bool first = true;
    // A trailing newline ends the loop without adding an empty line, so "a\nb\n" gives "a\nb",
    // while "a\n\nb" keeps its empty middle line for split_paragraphs.
    while (pos < notice.size()) {
        std::size_t end = notice.find('\n', pos);
        std::size_t next = end == std::string_view::npos ? notice.size() : end + 1;
        if (end == std::string_view::npos) end = notice.size();
        std::string_view line = notice.substr(pos, end - pos);
        // The carriage return is removed only from a line followed by a line feed.
        if (end < notice.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!first) out.push_back('\n');
        out += transform_line(line);
        first = false;
        pos = next;
    }
    return out;
}

std::vector<std::string> split_paragraphs(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t cut = text.find("\n\n", pos);
        const std::string_view piece =
            text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
        if (!text_rules::is_blank(piece)) out.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        // A piece resumes just after the two line feeds, so "a\n\n\nb" gives "a" and "\nb" with
        // its leading line feed kept; empty text gives no piece.
        pos = cut + 2;
    }
    return out;
}

std::vector<ComponentRow> parse_component_table(std::string_view tsv) {
    std::vector<ComponentRow> out;
    std::size_t pos = 0;
    while (pos < tsv.size()) {
        std::size_t end = tsv.find('\n', pos);
        if (end == std::string_view::npos) end = tsv.size();
        std::string_view line = tsv.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t t1 = line.find('\t');
        if (t1 == std::string_view::npos) continue;
        const std::size_t t2 = line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        // The third field takes the rest of the line, including any further tabs; a line with
        // fewer than two tabs is skipped.
        out.push_back({std::string(line.substr(0, t1)), std::string(line.substr(t1 + 1, t2 - t1 - 1)),
                       std::string(line.substr(t2 + 1))});
    }
    return out;
}

std::string read_resource(std::string_view file_name) {
    QFile file(QStringLiteral(":/corvane/data/") +
               QString::fromUtf8(file_name.data(), static_cast<qsizetype>(file_name.size())));
    // A missing file gives the same empty string as an empty file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace licence_data
