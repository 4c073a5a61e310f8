// The names of temporary items and the marks they are drawn from.
#include "fs/leftovers.h"

#include <algorithm>

#include "crypto.h"
#include "temporary_names.h"

namespace fs_util {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Appends characters drawn from `bytes` to `out` until it holds 16.
void append_alphanumerics(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // 62 * 4 = 248: reject the top values to keep the draw uniform.
        if (b < 248 && out.size() < 16) out.push_back(ALPHABET[b % 62]);
    }
}

}  // namespace

std::string marker_name(std::string_view suffix) { return ".corvane-mark-" + std::string(suffix); }

std::string_view temporary_suffix(std::string_view name) {
    if (!is_temporary_name(name)) return {};
    return name.substr(name.size() - 16);
}

std::string random_suffix() {
    std::string out;
    out.reserve(16);
    while (out.size() < 16) {
        std::array<std::uint8_t, 32> buf;
        crypto::fill_random(buf);
        append_alphanumerics(out, buf);
    }
    return out;
}

Mark random_mark() {
    Mark m;
    crypto::fill_random(m);
    return m;
}

std::string suffix_for_mark(std::span<const std::uint8_t, MARK_LEN> mark) {
    static constexpr std::string_view DOMAIN = "corvane temporary name";
    const auto* domain = reinterpret_cast<const std::uint8_t*>(DOMAIN.data());
    std::string out;
    out.reserve(16);
    for (std::uint8_t round = 0; out.size() < 16; ++round) {
        const std::span<const std::uint8_t> parts[] = {{domain, DOMAIN.size()}, {&round, 1}, mark};
        append_alphanumerics(out, crypto::sha256(parts));
    }
    return out;
}

bool is_temporary_name(std::string_view name) {
    for (std::string_view prefix : {TMP_FILE_PREFIX, TMP_DIR_PREFIX}) {
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) continue;
        const std::string_view rest = name.substr(prefix.size());
        if (std::all_of(rest.begin(), rest.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            }))
            return true;
    }
    return false;
}

}  // namespace fs_util
