// Version 2 containers: a raw key, and a key-source section in the header
// naming how that key is recovered.
#include "container/container_engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "container/header_v2.h"

namespace format {

namespace fs = std::filesystem;
using crypto::CryptoError;
using namespace detail;

namespace {

// Parses the version 2 header and the tag after it, then opens the chunk layer with the caller's
// raw key. The key-source section is parsed but not used, so password and recipient containers
// open alike. On success `in` sits at the first record.
Result<ChunkLayer> open_v2(io::ByteSource& in, crypto::KeyView raw) {
    auto h = HeaderV2::from_reader(in);
    if (!h) return std::unexpected(h.error());
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
    if (auto r = read_exact_or(in, tag, Kind::Truncated); !r) return std::unexpected(r.error());
    // The header bytes exactly as read go to open_header, so the tag is checked over what is on
    // disk.
    return open_header(crypto::DerivedKey(raw), h->header_bytes, tag, h->base_nonce, h->chunk_size, h->chunk_count,
                       h->plaintext_size);
}

}  // namespace

// Layout, matched byte for byte by HeaderV2::from_reader: magic, version, a key-source tag (0
// password, 1 recipients), its section, then base nonce, chunk size, chunk count and plaintext
// size. A password header is 6 + 25 + 32 = 63 bytes. One recipient with a 5-byte label and a
// 40-byte wrapped key gives 6 + 2 + 2 + 5 + 2 + 40 + 32 = 89.
std::vector<std::uint8_t> serialize_header_v2(const KeySource& key_source, const crypto::Nonce& base_nonce,
                                              std::uint32_t chunk_size, std::uint64_t chunk_count,
                                              std::uint64_t plaintext_size) {
    std::vector<std::uint8_t> b(MAGIC.begin(), MAGIC.end());
    b.push_back(VERSION_2);
    // Writes v big-endian in exactly `width` bytes; the encrypt path checks recipient count and
    // field lengths before calling.
    auto put = [&](std::uint64_t v, int width) { big_endian::append(b, v, width); };
    if (const auto* pw = std::get_if<KeySource::Password>(&key_source.value)) {
        b.push_back(0);
        b.insert(b.end(), pw->salt.begin(), pw->salt.end());
        put(pw->params.memory_kib, 4);
        put(pw->params.iterations, 4);
        b.push_back(pw->params.parallelism);
    } else {
        const auto& rs = std::get<KeySource::Recipients>(key_source.value).entries;
        b.push_back(1);
        put(rs.size(), 2);
        for (const auto& r : rs) {
            put(r.label.size(), 2);
            b.insert(b.end(), r.label.begin(), r.label.end());
            put(r.wrapped_key.size(), 2);
            b.insert(b.end(), r.wrapped_key.begin(), r.wrapped_key.end());
        }
    }
    b.insert(b.end(), base_nonce.begin(), base_nonce.end());
    put(chunk_size, 4);
    put(chunk_count, 8);
    put(plaintext_size, 8);
    return b;
}

// Every byte passes through `take`, which appends it to header_bytes, so header_bytes ends as the
// whole stored header. open_v2 later authenticates it and looks_like_container measures it. Short
// reads give Truncated; bad magic, version, tag, count, length or chunk fields give InvalidHeader.
Result<HeaderV2> HeaderV2::from_reader(io::ByteSource& reader) {
    HeaderV2 h;
    auto take = [&](std::size_t n) -> Result<const std::uint8_t*> {
        const std::size_t at = h.header_bytes.size();
        // The returned pointer is invalidated by the next take's resize, so each field is decoded
        // before the next take.
        h.header_bytes.resize(at + n);
        if (auto r = read_exact_or(reader, std::span(h.header_bytes).subspan(at, n), Kind::Truncated); !r)
            return std::unexpected(r.error());
        return h.header_bytes.data() + at;
    };
    // A 2-byte length, at most `max`, then that many bytes.
    auto take_field = [&](std::size_t max) -> Result<std::vector<std::uint8_t>> {
        auto l = take(2);
        if (!l) return std::unexpected(l.error());
        const std::size_t len = static_cast<std::size_t>(big_endian::get(*l, 2));
        // Checked before the bytes are read, so a forged length cannot grow the header buffer past
        // the limit.
        if (len > max) return fail(Kind::InvalidHeader);
        auto bytes = take(len);
        if (!bytes) return std::unexpected(bytes.error());
        return std::vector<std::uint8_t>(*bytes, *bytes + len);
    };
    auto first = take(6);
    if (!first) return std::unexpected(first.error());
    if (!std::equal(MAGIC.begin(), MAGIC.end(), *first) || (*first)[4] != VERSION_2) return fail(Kind::InvalidHeader);
    const std::uint8_t tag = (*first)[5];
    if (tag == 0) {
        // 16-byte salt, memory in KiB and iterations as 4-byte big-endian values, then one
        // parallelism byte.
        auto p = take(25);
        if (!p) return std::unexpected(p.error());
        KeySource::Password pw;
        std::memcpy(pw.salt.data(), *p, 16);
        pw.params.memory_kib = static_cast<std::uint32_t>(big_endian::get(*p + 16, 4));
        pw.params.iterations = static_cast<std::uint32_t>(big_endian::get(*p + 20, 4));
        pw.params.parallelism = (*p)[24];
        h.key_source.value = pw;
    } else if (tag == 1) {
        auto c = take(2);
        if (!c) return std::unexpected(c.error());
        const std::uint64_t count = big_endian::get(*c, 2);
        // Same range the encrypt path enforces before writing: at least one recipient, at most
        // MAX_RECIPIENTS.
        if (count < 1 || count > MAX_RECIPIENTS) return fail(Kind::InvalidHeader);
        KeySource::Recipients rs;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto label = take_field(MAX_LABEL_LEN);
            if (!label) return std::unexpected(label.error());
            auto wrapped_key = take_field(MAX_WRAPPED_KEY_LEN);
            if (!wrapped_key) return std::unexpected(wrapped_key.error());
            rs.entries.push_back(Recipient{std::move(*label), std::move(*wrapped_key)});
        }
        h.key_source.value = std::move(rs);
    } else {
        return fail(Kind::InvalidHeader);
    }
    // Fixed 32-byte tail: 12-byte base nonce, chunk size at 12, chunk count at 16, plaintext size
    // at 24.
    auto tail = take(32);
    if (!tail) return std::unexpected(tail.error());
    std::memcpy(h.base_nonce.data(), *tail, 12);
    h.chunk_size = static_cast<std::uint32_t>(big_endian::get(*tail + 12, 4));
    h.chunk_count = big_endian::get(*tail + 16, 8);
    h.plaintext_size = big_endian::get(*tail + 24, 8);
    if (!chunk_fields_valid(h.chunk_size, h.chunk_count, h.plaintext_size)) return fail(Kind::InvalidHeader);
    return h;
}

// Checks the recipients, builds and tags a version 2 header, then streams the source through a
// chunk layer keyed with the raw key. The output goes via a temporary path that
// seal_to_destination places at the destination, and its callback opens a version 2 container with
// the same key.
static Result<void> encrypt_file_with_raw_key_and_progress_unguarded(const fs::path& source,
                                                                     const fs::path& destination, crypto::RawKey key,
                                                                     const std::vector<Recipient>& recipients,
                                                                     const ProgressSink& progress) {
    // Take the key over first so it is wiped on every way out.
    crypto::DerivedKey k = std::move(key).into_derived_key();
    // These limits match what from_reader accepts, so a header written past them could not be
    // parsed back.
    if (recipients.empty() || recipients.size() > MAX_RECIPIENTS) return fail(Kind::InvalidHeader);
    for (const auto& r : recipients)
        if (r.label.size() > MAX_LABEL_LEN || r.wrapped_key.size() > MAX_WRAPPED_KEY_LEN)
            return fail(Kind::InvalidHeader);
    auto file = io::File::open_regular_following_links(source);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    KeySource::Recipients rs;
    for (const auto& r : recipients) rs.entries.push_back(Recipient{r.label, r.wrapped_key});
    const KeySource ks{std::move(rs)};
    const crypto::Nonce base_nonce = crypto::generate_base_nonce();
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    const std::uint64_t count = chunk_count_for(*size);
    const auto header = serialize_header_v2(ks, base_nonce, CHUNK_SIZE, count, *size);
    // The tag is sealed over the whole serialised header, key-source section included.
    auto tag = seal_header_tag(k.bytes(), base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    // Copied before k is moved into the layer on the next line, since the check callback still
    // needs the key.
    const crypto::DerivedKey check_key(k.bytes());
    ChunkLayer layer(std::move(k), base_nonce, header_digest(header, *tag), CHUNK_SIZE, count, *size);
    io::FileSource src(*file);
    return seal_to_destination(source_input(src, layer), layer, header, *tag, *tmp, destination, progress,
                               [&](io::ByteSource& in) { return open_v2(in, check_key.bytes()); });
}

Result<void> encrypt_file_with_raw_key(const fs::path& source, const fs::path& destination, crypto::RawKey key,
                                       const std::vector<Recipient>& recipients) {
    return encrypt_file_with_raw_key_and_progress(source, destination, std::move(key), recipients, always_continue);
}

// Decrypts every record into a temporary file and places it at the destination only after all
// records and out.finish() succeed; any earlier failure returns before place_at.
static Result<void> decrypt_file_with_raw_key_and_progress_unguarded(const fs::path& container,
                                                                     const fs::path& destination, crypto::RawKey key,
                                                                     const ProgressSink& progress) {
    const crypto::DerivedKey k = std::move(key).into_derived_key();
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    auto file = io::File::open_regular_following_links(container);
    if (!file) return fail(file.error());
    io::BufferedFileReader reader(*file);
    auto layer = open_v2(reader, k.bytes());
    if (!layer) return std::unexpected(layer.error());
    FileOutput out(tmp->file());
    // reader.consumed() counts the bytes the parser used, not how far the buffered reader read
    // ahead, so it is the first record's offset.
    if (auto r = decrypt_records_to(RecordFile{*file, reader.consumed()}, *layer, out, progress); !r) return r;
    if (auto r = out.finish(); !r) return r;
    if (auto p = tmp->place_at(destination); !p) return fail(p.error());
    return {};
}

Result<void> decrypt_file_with_raw_key(const fs::path& container, const fs::path& destination, crypto::RawKey key) {
    return decrypt_file_with_raw_key_and_progress(container, destination, std::move(key), always_continue);
}

// Version 1 always needs a password; for version 2 the header is parsed to see whether it lists
// recipients. The first handle only peeks at magic and version, and a second open gives
// from_reader a fresh reader.
static Result<KeyRequirement> inspect_key_requirement_unguarded(const fs::path& container) {
    std::uint8_t version = 0;
    {
        auto file = io::File::open_regular_following_links(container);
        if (!file) return fail(file.error());
        io::BufferedFileReader reader(*file);
        std::array<std::uint8_t, 5> start{};
        if (auto r = read_exact_or(reader, start, Kind::Truncated); !r) return std::unexpected(r.error());
        if (!std::equal(MAGIC.begin(), MAGIC.end(), start.begin())) return fail(Kind::InvalidHeader);
        version = start[4];
    }
    if (version == VERSION_1) return KeyRequirement{KeyRequirement::Password{}};
    if (version != VERSION_2) return fail(Kind::InvalidHeader);
    auto file = io::File::open_regular_following_links(container);
    if (!file) return fail(file.error());
    io::BufferedFileReader reader(*file);
    auto h = HeaderV2::from_reader(reader);
    if (!h) return std::unexpected(h.error());
    if (auto* rs = std::get_if<KeySource::Recipients>(&h->key_source.value))
        return KeyRequirement{KeyRequirement::Recipients{std::move(rs->entries)}};
    return KeyRequirement{KeyRequirement::Password{}};
}

namespace {

// Header and tag of `length` bytes, then the records of `chunk_count` chunks
// holding `plaintext_size` bytes, and nothing else.
bool length_matches(std::uint64_t length, std::uint64_t header_len, std::uint64_t chunk_count,
                    std::uint64_t plaintext_size) {
    // Sums header, header tag, plaintext and one TAG_LEN per chunk, refusing any addition that
    // passes UINT64_MAX. Example: a 63-byte header and 100 bytes in one chunk match only a file of
    // 63 + HEADER_TAG_LEN + 100 + TAG_LEN bytes.
    std::uint64_t want = header_len + HEADER_TAG_LEN;
    for (const std::uint64_t part : {plaintext_size, chunk_count * crypto::TAG_LEN}) {
        if (part > UINT64_MAX - want) return false;
        want += part;
    }
    return want == length;
}

}  // namespace

// True only when the file parses as a version 1 or 2 header whose sizes account for its exact
// length. Every failure, I/O included, gives false, and links are not followed.
bool looks_like_container(const fs::path& path) {
    auto file = io::File::open_regular_no_follow(path);
    if (!file) return false;
    auto length = file->size();
    if (!length) return false;
    std::array<std::uint8_t, HEADER_LEN> v1{};
    auto got = file->read_full_at(0, v1);
    if (!got || *got < MAGIC.size() + 1) return false;
    // A version 1 header has a fixed size, so a file shorter than it is refused.
    if (v1[MAGIC.size()] == VERSION_1) {
        if (*got != HEADER_LEN) return false;
        auto h = Header::from_bytes(v1);
        return h && h->params.validate() && length_matches(*length, HEADER_LEN, h->chunk_count, h->plaintext_size);
    }
    io::BufferedFileReader reader(*file);
    auto h = HeaderV2::from_reader(reader);
    if (!h) return false;
    if (const auto* pw = std::get_if<KeySource::Password>(&h->key_source.value); pw && !pw->params.validate())
        return false;
    // Version 2 headers vary in size, so the parsed byte count is the header length.
    return length_matches(*length, h->header_bytes.size(), h->chunk_count, h->plaintext_size);
}

Result<void> encrypt_file_with_raw_key_and_progress(const fs::path& source, const fs::path& destination,
                                                    crypto::RawKey key, const std::vector<Recipient>& recipients,
                                                    const ProgressSink& progress) {
    return guarded<void>([&] {
        return encrypt_file_with_raw_key_and_progress_unguarded(source, destination, std::move(key), recipients,
                                                                progress);
    });
}

Result<void> decrypt_file_with_raw_key_and_progress(const fs::path& container, const fs::path& destination,
                                                    crypto::RawKey key, const ProgressSink& progress) {
    return guarded<void>([&] {
        return decrypt_file_with_raw_key_and_progress_unguarded(container, destination, std::move(key), progress);
    });
}

Result<KeyRequirement> inspect_key_requirement(const fs::path& container) {
    return guarded<KeyRequirement>([&] { return inspect_key_requirement_unguarded(container); });
}

}  // namespace format
