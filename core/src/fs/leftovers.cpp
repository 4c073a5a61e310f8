// The names of temporary items and the marks they are drawn from.
#include "fs/leftovers.h"

#include <algorithm>
#include <type_traits>

#include "crypto.h"
#include "temporary_names.h"

namespace fs_util {

namespace {

// The 62 characters a suffix is drawn from, the same set is_temporary_name accepts.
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

// Returns a view into the caller's `name`, valid only while that string lives.
std::string_view temporary_suffix(std::string_view name) {
    if (!is_temporary_name(name)) return {};
    return name.substr(name.size() - 16);
}

// Only 8 of 256 byte values are rejected, so one 32-byte draw almost always yields 16 characters;
// the loop draws again when it does not.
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

// Deterministic: the same mark always gives the same 16 characters, so a sweep can recompute a
// name from a mark it found. Each round hashes the domain, the round byte and the mark, and 32
// digest bytes usually fill the suffix in round 0.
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

bool is_marker_name(std::string_view name) {
    static constexpr std::string_view PREFIX = ".corvane-mark-";
    // The 16 characters are joined to TMP_FILE_PREFIX so that is_temporary_name checks them
    // against the same alphabet.
    return name.starts_with(PREFIX) && name.size() == PREFIX.size() + 16 &&
           is_temporary_name(std::string(TMP_FILE_PREFIX).append(name.substr(PREFIX.size())));
}

namespace {

// read_placement compares these literal bytes before it does any hashing.
constexpr std::string_view RECORD_TAG = "corvane placement\n";

// The bytes of a name as the platform spells it (UTF-16 units on Windows, low
// byte first), so that any name the destination has comes back unchanged.
std::vector<std::uint8_t> native_bytes(const std::filesystem::path& name) {
    std::vector<std::uint8_t> out;
    // Each unit is written low byte first: one byte per char on POSIX, two per wchar_t on Windows,
    // where unit 0x0041 becomes 0x41, 0x00.
    for (auto unit : name.native()) {
        const auto u = static_cast<std::make_unsigned_t<decltype(unit)>>(unit);
        for (std::size_t i = 0; i < sizeof(unit); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return out;
}

std::optional<std::filesystem::path> from_native_bytes(std::span<const std::uint8_t> bytes) {
    using Unit = std::filesystem::path::value_type;
    // Rejects empty input and any length that is not a whole number of units, such as 3 bytes on
    // Windows.
    if (bytes.empty() || bytes.size() % sizeof(Unit) != 0) return std::nullopt;
    std::filesystem::path::string_type text;
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(Unit)) {
        std::make_unsigned_t<Unit> u = 0;
        // Reassembles each unit low byte first, as native_bytes wrote it.
        for (std::size_t i = 0; i < sizeof(Unit); ++i) u |= static_cast<decltype(u)>(bytes[at + i] << (8 * i));
        const auto unit = static_cast<Unit>(u);
        // One plain component, nothing that could lead elsewhere.
        if (unit == 0 || unit == '/') return std::nullopt;
#ifdef _WIN32
        if (unit == '\\' || unit == ':') return std::nullopt;
#endif
        text.push_back(unit);
    }
    std::filesystem::path name(std::move(text));
    if (name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace

// Three SHA-256 rounds over the domain, the round byte and the folder mark give 96 bytes, of which
// the first 78 are kept. The same folder mark always gives the same record mark.
Mark record_mark(std::span<const std::uint8_t, MARK_LEN> folder_mark) {
    static constexpr std::string_view DOMAIN = "corvane placement record";
    const auto* domain = reinterpret_cast<const std::uint8_t*>(DOMAIN.data());
    std::array<std::uint8_t, 3 * 32> stream;
    static_assert(stream.size() >= MARK_LEN);
    for (std::uint8_t round = 0; round < 3; ++round) {
        const std::span<const std::uint8_t> parts[] = {{domain, DOMAIN.size()}, {&round, 1}, folder_mark};
        const auto digest = crypto::sha256(parts);
        std::copy(digest.begin(), digest.end(), stream.begin() + round * 32);
    }
    Mark out;
    std::copy_n(stream.begin(), MARK_LEN, out.begin());
    return out;
}

std::vector<std::uint8_t> placement_record(std::span<const std::uint8_t, MARK_LEN> folder_mark,
                                           const std::filesystem::path& name) {
    const Mark own = record_mark(folder_mark);
    const auto spelled = native_bytes(name);
    // Sized once (GCC 12 warns falsely on a vector grown by insertions here).
    std::vector<std::uint8_t> out(MARK_LEN + RECORD_TAG.size() + MARK_LEN + 2 + spelled.size());
    auto at = std::copy(own.begin(), own.end(), out.begin());
    at = std::copy(RECORD_TAG.begin(), RECORD_TAG.end(), at);
    at = std::copy(folder_mark.begin(), folder_mark.end(), at);
    *at++ = static_cast<std::uint8_t>(spelled.size() >> 8);
    *at++ = static_cast<std::uint8_t>(spelled.size());
    std::copy(spelled.begin(), spelled.end(), at);
    return out;
}

std::optional<Placement> read_placement(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t HEAD = MARK_LEN + RECORD_TAG.size() + MARK_LEN + 2;
    // HEAD is 176, and at least one name byte is required; RECORD_MAX is 2·78 + 64 + 4096 = 4316.
    if (bytes.size() <= HEAD || bytes.size() > RECORD_MAX) return std::nullopt;
    const auto tag = bytes.subspan(MARK_LEN, RECORD_TAG.size());
    if (!std::equal(tag.begin(), tag.end(), RECORD_TAG.begin())) return std::nullopt;
    Placement p;
    const auto folder_mark = bytes.subspan(MARK_LEN + RECORD_TAG.size(), MARK_LEN);
    std::copy(folder_mark.begin(), folder_mark.end(), p.folder_mark.begin());
    // The leading mark must be the one derived from the folder mark stored inside the record;
    // otherwise the file is not a record.
    const Mark own = record_mark(p.folder_mark);
    if (!std::equal(own.begin(), own.end(), bytes.begin())) return std::nullopt;
    const std::size_t len = (std::size_t{bytes[HEAD - 2]} << 8) | bytes[HEAD - 1];
    // The stored length must account for exactly the remaining bytes, no more and no fewer.
    if (bytes.size() != HEAD + len) return std::nullopt;
    auto name = from_native_bytes(bytes.subspan(HEAD));
    if (!name) return std::nullopt;
    p.name = std::move(*name);
    return p;
}

// True only for one of the two prefixes followed by exactly 16 ASCII letters or digits.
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
