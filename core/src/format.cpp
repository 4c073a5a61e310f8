/*
 * Reads and writes an encrypted container made of a header, a tag sealed over that header, and the
 * plaintext cut into fixed-size chunks. Each chunk is sealed with a nonce built from its index and
 * with associated data that binds the header digest, the index and a last-chunk flag. Encryption
 * derives or takes the key, seals the header tag and builds a ChunkLayer. It then streams chunks
 * through detail::run_chunks into a temporary file, reads the file back, verifies every record,
 * and only then places it at the destination. Decryption reads the prefix, opens the header tag,
 * then opens the records in order, rejecting trailing bytes and short totals. Public entry points
 * wrap unguarded bodies so that an allocation failure comes back as an I/O error.
 */
#include "format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "big_endian.h"
#include "format_parallel.h"
#include "out_of_memory.h"

namespace format {

namespace fs = std::filesystem;
using crypto::CryptoError;

// ---- FormatError --------------------------------------------------------------

FormatError::FormatError(Kind kind) : kind_(kind) {}
// Keeps the I/O error by value, so io_error() can hand out a pointer that lives as long as this
// FormatError.
FormatError::FormatError(io::IoError error) : kind_(Kind::Io), io_(std::move(error)) {}
FormatError::FormatError(crypto::CryptoError error) : kind_(Kind::Crypto), crypto_(error) {}

// Returns a pointer only for Kind::Io; every other kind gives nullptr, so callers must test it
// before dereferencing.
const io::IoError* FormatError::io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

// Gives a value only for Kind::Crypto, leaving crypto_ unread for every other kind.
std::optional<crypto::CryptoError> FormatError::crypto_error() const {
    if (kind_ == Kind::Crypto) return crypto_;
    return std::nullopt;
}

// Builds the user-facing text for each kind, appending the nested error's own text for Io and
// Crypto.
std::string FormatError::message() const {
    switch (kind_) {
        case Kind::WrongPassword: return "mot de passe incorrect";
        case Kind::Corrupted: return "fichier corrompu ou altéré";
        case Kind::Truncated: return "fichier tronqué (données manquantes)";
        case Kind::InvalidHeader: return "en-tête invalide (magic ou version incompatible)";
        case Kind::Io: return "erreur système : " + io_.display();
        case Kind::Crypto: return "erreur cryptographique interne : " + crypto::message(crypto_);
        case Kind::Cancelled: return "opération annulée";
    }
    // Reached only for a kind value outside the listed enumerators, since each listed case
    // returns.
    return "erreur de format";
}

// Gives a stable identifier per kind for logs, independent of the user-facing wording; an unknown
// kind yields an empty view.
std::string_view FormatError::debug_name() const {
    switch (kind_) {
        case Kind::WrongPassword: return "WrongPassword";
        case Kind::Corrupted: return "Corrupted";
        case Kind::Truncated: return "Truncated";
        case Kind::InvalidHeader: return "InvalidHeader";
        case Kind::Io: return "Io";
        case Kind::Crypto: return "Crypto";
        case Kind::Cancelled: return "Cancelled";
    }
    return {};
}

namespace {

using Kind = FormatError::Kind;

// These overloads let any function returning Result<T> fail with a kind, an I/O error or a crypto
// error in one expression.
std::unexpected<FormatError> fail(Kind k) { return std::unexpected(FormatError(k)); }
std::unexpected<FormatError> fail(io::IoError e) { return std::unexpected(FormatError(std::move(e))); }
std::unexpected<FormatError> fail(CryptoError e) { return std::unexpected(FormatError(e)); }

// Reads until `buf` is full or the source ends.
std::expected<std::size_t, io::IoError> read_upto(ByteSource& src, std::span<std::uint8_t> buf) {
    // A single read may return fewer bytes than asked, so the loop keeps reading into the
    // remaining subspan; a read of zero means the source ended. A count below buf.size() therefore
    // means end of source, and an error drops the count of bytes already read.
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = src.read(buf.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

// True when at least one more byte can be read.
Result<bool> has_more(ByteSource& src) {
    // Consumes the byte if one exists, so it is only called where no further data is expected,
    // such as after the last chunk or the last record.
    std::uint8_t b = 0;
    auto n = read_upto(src, std::span(&b, 1));
    if (!n) return fail(n.error());
    return *n != 0;
}

}  // namespace

// ---- layout helpers ------------------------------------------------------------

std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size) {
    // An empty plaintext still gets one empty chunk, so the last-chunk flag and its AAD exist.
    // Otherwise this is a ceiling division: 10 bytes with chunk_size 4 gives 10 / 4 = 2 plus 1 for
    // the remainder 2, so 3 chunks.
    if (plaintext_size == 0) return 1;
    return plaintext_size / chunk_size + (plaintext_size % chunk_size != 0 ? 1 : 0);
}

// Checks header fields before they are authenticated, so offsets and lengths computed from them
// later cannot overflow or disagree.
bool chunk_fields_valid(std::uint32_t chunk_size, std::uint64_t chunk_count,
                        std::uint64_t plaintext_size) {
    if (chunk_size < MIN_CHUNK_SIZE || chunk_size > MAX_CHUNK_SIZE) return false;
    if (plaintext_size == 0) {
        if (chunk_count != 1) return false;
    } else {
        // Guards the addition on the next line: without it, plaintext_size + chunk_size - 1 could
        // wrap around zero and match a small chunk_count.
        if (plaintext_size > UINT64_MAX - chunk_size) return false;
        // Requires the same count chunk_count_for would produce, so a header with extra or missing
        // chunks is rejected as invalid rather than read.
        if (chunk_count != (plaintext_size + chunk_size - 1) / chunk_size) return false;
    }
    // Bounds chunk_count * chunk_size to 64 bits, so index * chunk_size in chunk_len and the
    // output offsets cannot wrap.
    if (chunk_count > UINT64_MAX / chunk_size) return false;
    return true;
}

// Fixed layout: magic at 0, version at 4, salt 5..20, memory 21..24, iterations 25..28,
// parallelism 29, base nonce 30..41, chunk size 42..45, chunk count 46..53, plaintext size 54..61,
// integers big-endian.
Result<Header> Header::from_bytes(std::span<const std::uint8_t, HEADER_LEN> b) {
    // Magic and version are checked before any field is parsed; nothing here is authenticated yet,
    // so only structural checks are possible.
    if (!std::equal(MAGIC.begin(), MAGIC.end(), b.begin()) || b[4] != VERSION_1)
        return fail(Kind::InvalidHeader);
    Header h;
    std::memcpy(h.salt.data(), b.data() + 5, 16);
    h.params.memory_kib = static_cast<std::uint32_t>(big_endian::get(b.data() + 21, 4));
    h.params.iterations = static_cast<std::uint32_t>(big_endian::get(b.data() + 25, 4));
    h.params.parallelism = b[29];
    std::memcpy(h.base_nonce.data(), b.data() + 30, 12);
    h.chunk_size = static_cast<std::uint32_t>(big_endian::get(b.data() + 42, 4));
    h.chunk_count = big_endian::get(b.data() + 46, 8);
    h.plaintext_size = big_endian::get(b.data() + 54, 8);
    // A header whose chunk fields disagree is reported as InvalidHeader, the same as a bad magic,
    // before any key is derived.
    if (!chunk_fields_valid(h.chunk_size, h.chunk_count, h.plaintext_size))
        return fail(Kind::InvalidHeader);
    return h;
}

// Must mirror from_bytes offset for offset; the header tag and digest cover these exact bytes, so
// any change breaks reading existing containers.
std::array<std::uint8_t, HEADER_LEN> Header::to_bytes() const {
    std::array<std::uint8_t, HEADER_LEN> b{};
    std::memcpy(b.data(), MAGIC.data(), 4);
    b[4] = VERSION_1;
    std::memcpy(b.data() + 5, salt.data(), 16);
    big_endian::put(b.data() + 21, params.memory_kib, 4);
    big_endian::put(b.data() + 25, params.iterations, 4);
    b[29] = params.parallelism;
    std::memcpy(b.data() + 30, base_nonce.data(), 12);
    big_endian::put(b.data() + 42, chunk_size, 4);
    big_endian::put(b.data() + 46, chunk_count, 8);
    big_endian::put(b.data() + 54, plaintext_size, 8);
    return b;
}

// Hashes the header bytes followed by the tag, so every chunk's AAD ties the chunk to this exact
// header and tag pair.
Digest header_digest(std::span<const std::uint8_t> header_bytes,
                     std::span<const std::uint8_t, HEADER_TAG_LEN> tag) {
    const std::span<const std::uint8_t> parts[] = {header_bytes, tag};
    return crypto::sha256(parts);
}

// AAD layout: 32-byte header digest, 8-byte big-endian index at 32, last flag at 40. A record
// moved to another index, or sealed as non-last but read where the last chunk is expected, fails
// to open.
std::array<std::uint8_t, CHUNK_AAD_LEN> chunk_aad(const Digest& digest, std::uint64_t index,
                                                  bool last) {
    std::array<std::uint8_t, CHUNK_AAD_LEN> aad{};
    std::memcpy(aad.data(), digest.data(), 32);
    big_endian::put(aad.data() + 32, index, 8);
    aad[40] = last ? 1 : 0;
    return aad;
}

// Each chunk uses its index as the nonce counter, so indices 0 to chunk_count - 1 give distinct
// nonces under one key.
crypto::Nonce chunk_nonce(const crypto::Nonce& base_nonce, std::uint64_t index) {
    return crypto::nonce_for_counter(base_nonce, index);
}

// Counter UINT64_MAX is never a chunk index, because indices stay below chunk_count, which is
// itself at most UINT64_MAX; the header tag's nonce therefore never repeats a chunk nonce.
crypto::Nonce header_tag_nonce(const crypto::Nonce& base_nonce) {
    return crypto::nonce_for_counter(base_nonce, UINT64_MAX);
}

// ---- chunk layer ---------------------------------------------------------------

ChunkLayer::ChunkLayer(crypto::DerivedKey key, const crypto::Nonce& base_nonce,
                       const Digest& digest, std::uint32_t chunk_size, std::uint64_t chunk_count,
                       std::uint64_t plaintext_size)
    : key_(std::move(key)),
      base_nonce_(base_nonce),
      digest_(digest),
      chunk_size_(chunk_size),
      chunk_count_(chunk_count),
      plaintext_size_(plaintext_size) {}

// Every chunk but the last is full; the last gets the remainder. With plaintext 10, chunk 4 and
// count 3, index 2 gives 10 - 2 * 4 = 2; an empty plaintext gives index 0 a length of 0.
std::size_t ChunkLayer::chunk_len(std::uint64_t index) const {
    if (index + 1 < chunk_count_) return chunk_size_;
    return static_cast<std::size_t>(plaintext_size_ - index * chunk_size_);
}

// The record span must hold the plaintext plus crypto::TAG_LEN; any failure of seal_into is
// reported as an AuthenticationFailed crypto error.
Result<void> ChunkLayer::seal(std::uint64_t index, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> record) const {
    // The last flag comes from the index and the layer's chunk_count, the same rule open uses, so
    // both sides build identical AAD.
    const auto aad = chunk_aad(digest_, index, index + 1 >= chunk_count_);
    if (auto r = crypto::seal_into(key_.bytes(), chunk_nonce(base_nonce_, index), plaintext, aad,
                                   record);
        !r)
        return fail(CryptoError::AuthenticationFailed);
    return {};
}

// Any open failure, whether a bad tag, wrong index, wrong last flag or wrong header digest, is
// reported as Corrupted, since the key was already proven by the header tag.
Result<void> ChunkLayer::open(std::uint64_t index, std::span<const std::uint8_t> record,
                              std::span<std::uint8_t> plaintext) const {
    const auto aad = chunk_aad(digest_, index, index + 1 >= chunk_count_);
    if (auto r = crypto::open_into(key_.bytes(), chunk_nonce(base_nonce_, index), record, aad,
                                   plaintext);
        !r)
        return fail(Kind::Corrupted);
    return {};
}

// A short read returns the caller's error, letting the file's end be reported as Truncated instead
// of an I/O error.
Result<void> read_exact_or(ByteSource& reader, std::span<std::uint8_t> buf, FormatError at_eof) {
    auto n = read_upto(reader, buf);
    if (!n) return fail(n.error());
    if (*n < buf.size()) return std::unexpected(std::move(at_eof));
    return {};
}

// The temporary file is created in the destination's parent directory, or the current one when
// there is no parent, so place_at acts within that directory.
std::expected<TmpPathGuard, io::IoError> create_tmp_path(const fs::path& target) {
    return TmpPathGuard::create_in(fs_util::parent_or_current(target));
}

// ---- shared chunk loops -----------------------------------------------------------

namespace {

// Progress sink that never cancels, used by the entry points that take no progress callback.
bool always_continue(ProgressUpdate) { return true; }

// Raised when the source yields fewer bytes than the size it was opened with.
io::IoError source_shorter() {
    return io::IoError::custom(io::IoErrorKind::UnexpectedEof,
                               "le fichier source est plus court que sa taille initiale");
}

// Raised when the source still has bytes after the last chunk was read.
io::IoError source_longer() {
    return io::IoError::custom(io::IoErrorKind::InvalidData,
                               "le fichier source est plus long que sa taille initiale "
                               "(modifié pendant le chiffrement)");
}

// Where records or plaintext go: an ordered sink, or a file that the workers
// write at known offsets, so the copy into the OS is spread over all cores.
struct Output {
    // Exactly one of the two is set; the loops test file first, and a set file gets positioned
    // writes and write-behind.
    ByteSink* sink = nullptr;
    File* file = nullptr;
};

// 8 MiB: the prefix length that must accumulate before another write-back is started.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;

// Keeps the device busy while `file` is written: starts the write-back of the
// complete prefix every few MiB and flushes it in the background.
class WriteBehind {
public:
    // With a null file, advance does nothing, so sink output pays no write-back cost.
    explicit WriteBehind(File* file) : file_(file), flusher_(file) {}
    void advance(std::uint64_t complete) {
        if (!file_) return;
        // Example: with started_ 0 and complete at 9 MiB, write-back is started for [0, 9 MiB) and
        // started_ becomes 9 MiB. Callers pass a complete that never goes below started_.
        if (complete - started_ >= WRITEBACK_STEP) {
            file_->start_writeback(started_, complete - started_);
            started_ = complete;
        }
        flusher_.advance(complete);
    }
    // A background flush that failed fails the operation.
    Result<void> finish() {
        // Waits for the background flusher, so a flush error raised after the last chunk still
        // fails the whole operation.
        if (auto r = flusher_.finish(); !r) return fail(r.error());
        return {};
    }

private:
    File* file_;
    // End of the prefix already handed to start_writeback.
    std::uint64_t started_ = 0;
    BackgroundFlusher flusher_;
};

// Where the chunks' plaintext comes from: `produce` fills chunk i's input on
// the caller's thread, in order, and returns its length (at most the chunk's
// length + `extra`); `decode`, when set, turns that input into the chunk's
// plaintext on a worker.
struct ChunkInput {
    // Room beyond the chunk's length that produce may fill, such as a tag carried by an already
    // sealed input record.
    std::size_t extra = 0;
    std::function<Result<std::size_t>(std::uint64_t i, std::span<std::uint8_t> in)> produce;
    std::function<Result<void>(std::uint64_t i, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> plain)>
        decode;
};

// Chunks read from `source`, which must hold exactly plaintext_size bytes.
ChunkInput source_input(ByteSource& source, const ChunkLayer& layer) {
    // Captures source and layer by reference, so both must outlive every use of the returned
    // input. No decode is set, so the bytes read are sealed as they are.
    ChunkInput input;
    input.produce = [&source, &layer](std::uint64_t i, std::span<std::uint8_t> in) -> Result<std::size_t> {
        const std::size_t len = layer.chunk_len(i);
        // The buffer given by run_chunks is at least chunk_size + extra, so len always fits.
        auto n = read_upto(source, in.first(len));
        if (!n) return fail(n.error());
        if (*n < len) return fail(source_shorter());
        // Checked only after the last chunk; for an empty source the single chunk has length 0 and
        // this test alone decides.
        if (i + 1 == layer.chunk_count()) {
            // A source that grew would silently lose its tail.
            auto more = has_more(source);
            if (!more) return std::unexpected(more.error());
            if (*more) return fail(source_longer());
        }
        return len;
    };
    return input;
}

// Writes header + tag, then every chunk of `input` sealed under `layer`, to
// `out`; `header_written`, when set, is called once header and tag are in
// the file.
Result<void> write_records(const ChunkInput& input, const ChunkLayer& layer,
                           std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> tag, Output out,
                           const ProgressSink& progress,
                           const std::function<void()>& header_written = {}) {
    // Header at offset 0 and tag right after it. header_written runs only once both are in the
    // file, so a reader started from it sees a complete header.
    if (out.file) {
        if (auto w = out.file->write_all_at(0, header); !w) return fail(w.error());
        if (auto w = out.file->write_all_at(header.size(), tag); !w) return fail(w.error());
        if (header_written) header_written();
    } else {
        // A sink is written strictly in sequence, so header and tag must go first here too.
        if (auto w = out.sink->write(header); !w) return fail(w.error());
        if (auto w = out.sink->write(tag); !w) return fail(w.error());
    }
    // Record i sits at base + i * stride, because every record but the last is full. With chunk
    // size C, record 1 starts at base + C + TAG_LEN.
    const std::uint64_t base = header.size() + tag.size();
    const std::uint64_t stride = std::uint64_t{layer.chunk_size()} + crypto::TAG_LEN;
    const std::uint64_t count = layer.chunk_count();
    std::uint64_t done = 0;
    WriteBehind write_behind{out.file};
    detail::ChunkJobs jobs;
    jobs.produce = input.produce;
    jobs.work = [&](std::uint64_t i, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> rec) -> Result<std::size_t> {
        // Plain input is sealed straight into the record buffer, whose size is the input length
        // plus the tag.
        if (!input.decode) {
            const auto record = rec.first(in.size() + crypto::TAG_LEN);
            if (auto r = layer.seal(i, in, record); !r) return std::unexpected(r.error());
            return record.size();
        }
        // Decoded into the record's own room, then sealed in place.
        const std::size_t len = layer.chunk_len(i);
        const auto record = rec.first(len + crypto::TAG_LEN);
        if (auto r = input.decode(i, in, record.first(len)); !r) return std::unexpected(r.error());
        if (auto r = layer.seal(i, record.first(len), record); !r) {
            // Wipes the decoded plaintext so a failed seal does not leave it in the buffer.
            crypto::purge(record);
            return std::unexpected(r.error());
        }
        return record.size();
    };
    // File output uses the fixed offset of record i; sink output relies on records arriving in
    // index order.
    jobs.consume = [&](std::uint64_t i, std::span<std::uint8_t> rec) -> Result<void> {
        if (out.file) {
            if (auto w = out.file->write_all_at(base + i * stride, rec); !w) return fail(w.error());
        } else if (auto w = out.sink->write(rec); !w)
            return fail(w.error());
        // Counts plaintext bytes only, so progress compares against plaintext_size, not container
        // size.
        done += rec.size() - crypto::TAG_LEN;
        // Reports the end of record i as the completed prefix for write-back.
        write_behind.advance(base + i * stride + rec.size());
        // A progress sink returning false stops the loop with Cancelled.
        if (!progress(ProgressUpdate{i, count, done, layer.plaintext_size()}))
            return fail(Kind::Cancelled);
        return {};
    };
    // Input buffers get chunk_size + extra for produce; output buffers get chunk_size + TAG_LEN,
    // the largest record.
    if (auto r = detail::run_chunks(count, layer.chunk_size() + input.extra,
                                    layer.chunk_size() + crypto::TAG_LEN, jobs);
        !r)
        return r;
    // Runs only after every chunk is written, so a failed background flush still turns success
    // into an error.
    return write_behind.finish();
}

using PlainConsumer = std::function<Result<void>(std::uint64_t i, std::span<std::uint8_t> plain)>;

// Reads and opens every record after the header tag, handing each plaintext
// chunk to `consume` in order and wiping it afterwards; then rejects trailing
// bytes and a wrong total.
Result<void> read_records(ByteSource& in, const ChunkLayer& layer, const PlainConsumer& consume) {
    // produce reads whole records on the caller's thread, work opens them, and consume receives
    // the plaintext.
    const std::uint64_t count = layer.chunk_count();
    std::uint64_t total = 0;
    detail::ChunkJobs jobs;
    jobs.produce = [&](std::uint64_t i, std::span<std::uint8_t> buf) -> Result<std::size_t> {
        // Each record is its chunk's length plus the tag; a short file fails as Truncated at the
        // first incomplete record.
        const std::size_t len = layer.chunk_len(i) + crypto::TAG_LEN;
        if (auto r = read_exact_or(in, buf.first(len), Kind::Truncated); !r)
            return std::unexpected(r.error());
        return len;
    };
    jobs.work = [&](std::uint64_t i, std::span<const std::uint8_t> rec,
                    std::span<std::uint8_t> plain) -> Result<std::size_t> {
        const std::size_t len = rec.size() - crypto::TAG_LEN;
        if (auto r = layer.open(i, rec, plain.first(len)); !r) return std::unexpected(r.error());
        return len;
    };
    jobs.consume = [&](std::uint64_t i, std::span<std::uint8_t> plain) -> Result<void> {
        // The plaintext is purged whatever consume returns, and its size is counted before the
        // result is passed on.
        auto r = consume(i, plain);
        crypto::purge(plain);
        total += plain.size();
        return r;
    };
    if (auto r = detail::run_chunks(count, layer.chunk_size() + crypto::TAG_LEN,
                                    layer.chunk_size(), jobs);
        !r)
        return r;
    // After the last record, any extra byte means the container was altered or appended to, so it
    // is Corrupted.
    auto more = has_more(in);
    if (!more) return std::unexpected(more.error());
    if (*more) return fail(Kind::Corrupted);
    // Also catches a total that differs from plaintext_size even though every record opened.
    if (total != layer.plaintext_size()) return fail(Kind::Truncated);
    return {};
}

// Opens a header tag and builds the chunk layer.
Result<ChunkLayer> open_header(crypto::DerivedKey key, std::span<const std::uint8_t> header_bytes,
                               std::span<const std::uint8_t, HEADER_TAG_LEN> tag,
                               const crypto::Nonce& base_nonce, std::uint32_t chunk_size,
                               std::uint64_t chunk_count, std::uint64_t plaintext_size) {
    // The tag seals no plaintext and uses the header as AAD, so opening it only checks the tag. A
    // wrong key and an altered header both fail here and are reported the same way.
    std::span<std::uint8_t> nothing;
    if (auto r = crypto::open_into(key.bytes(), header_tag_nonce(base_nonce), tag, header_bytes,
                                   nothing);
        !r)
        return fail(Kind::WrongPassword);
    // The digest is computed only after the tag has verified, so chunks are bound to an
    // authenticated header.
    return ChunkLayer(std::move(key), base_nonce, header_digest(header_bytes, tag), chunk_size,
                      chunk_count, plaintext_size);
}

// Seals an empty plaintext with the header as AAD under the reserved nonce, giving a tag that
// authenticates the header alone.
Result<std::array<std::uint8_t, HEADER_TAG_LEN>> seal_header_tag(
    crypto::KeyView key, const crypto::Nonce& base_nonce, std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
    if (auto r = crypto::seal_into(key, header_tag_nonce(base_nonce), {}, header, tag); !r)
        return fail(CryptoError::AuthenticationFailed);
    return tag;
}

// Keeps the raw header bytes next to the parsed header, because the tag and digest cover the bytes
// exactly as read.
struct V1Prefix {
    std::array<std::uint8_t, HEADER_LEN> bytes{};
    Header header;
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
};

// Reads the header, rejects it on structural grounds, then reads the tag; a short file at either
// step is Truncated.
Result<V1Prefix> read_v1_prefix(ByteSource& in) {
    V1Prefix p;
    if (auto r = read_exact_or(in, p.bytes, Kind::Truncated); !r) return std::unexpected(r.error());
    auto h = Header::from_bytes(p.bytes);
    if (!h) return std::unexpected(h.error());
    p.header = *h;
    if (auto r = read_exact_or(in, p.tag, Kind::Truncated); !r) return std::unexpected(r.error());
    return p;
}

// Takes the key by value and moves it into the ChunkLayer it returns.
Result<ChunkLayer> open_v1_with_key(const V1Prefix& p, crypto::DerivedKey key) {
    return open_header(std::move(key), p.bytes, p.tag, p.header.base_nonce, p.header.chunk_size,
                       p.header.chunk_count, p.header.plaintext_size);
}

// Reading procedure up to the first record, with the password.
Result<ChunkLayer> open_v1(ByteSource& in, std::string_view password) {
    // The salt and cost used for derivation come from the header before it is authenticated; the
    // tag check that follows is what authenticates them.
    auto p = read_v1_prefix(in);
    if (!p) return std::unexpected(p.error());
    auto key = crypto::derive_key(password, p->header.salt, p->header.params);
    if (!key) return fail(key.error());
    return open_v1_with_key(*p, std::move(*key));
}

// The raw key is used as is, with no derivation, and the bytes gathered by from_reader serve as
// the tag's AAD.
Result<ChunkLayer> open_v2(ByteSource& in, crypto::KeyView raw) {
    auto h = HeaderV2::from_reader(in);
    if (!h) return std::unexpected(h.error());
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
    if (auto r = read_exact_or(in, tag, Kind::Truncated); !r) return std::unexpected(r.error());
    return open_header(crypto::DerivedKey(raw), h->header_bytes, tag, h->base_nonce, h->chunk_size,
                       h->chunk_count, h->plaintext_size);
}

// Opens every record and keeps only the verdict.
Result<void> verify_records(ByteSource& in, const ChunkLayer& layer) {
    // The consumer discards each plaintext; read_records still purges it and applies the trailing
    // and total checks.
    return read_records(in, layer, [](std::uint64_t, std::span<std::uint8_t>) -> Result<void> {
        return {};
    });
}

// Reports every chunk written to `out`, with progress and cancellation.
Result<void> decrypt_records_to(ByteSource& in, const ChunkLayer& layer, Output out,
                                const ProgressSink& progress) {
    // done counts plaintext bytes written and is passed to write-back as the completed prefix.
    std::uint64_t done = 0;
    WriteBehind write_behind{out.file};
    if (auto r = read_records(
            in, layer,
            [&](std::uint64_t i, std::span<std::uint8_t> plain) -> Result<void> {
                if (out.file) {
                    // Offset i * chunk_size equals the size of all earlier chunks, since every
                    // chunk before the last is full.
                    if (auto w = out.file->write_all_at(i * layer.chunk_size(), plain); !w)
                        return fail(w.error());
                } else if (auto w = out.sink->write(plain); !w)
                    return fail(w.error());
                done += plain.size();
                write_behind.advance(done);
                if (!progress(
                        ProgressUpdate{i, layer.chunk_count(), done, layer.plaintext_size()}))
                    return fail(Kind::Cancelled);
                return {};
            });
        !r)
        return r;
    return write_behind.finish();
}

// Writes a container through the temporary file's own handle, reads it back
// through that same handle, and places it. `header_written` (optional) is
// called once header and tag are in the file, before the chunks.
Result<void> seal_to_destination(
    const ChunkInput& input, const ChunkLayer& layer, std::span<const std::uint8_t> header,
    std::span<const std::uint8_t> tag, TmpPathGuard& tmp, const fs::path& destination,
    const ProgressSink& progress,
    const std::function<Result<ChunkLayer>(ByteSource&)>& reopen,
    const std::function<void()>& header_written = {}) {
    // The records go into the temporary file through its own handle, at fixed offsets.
    if (auto r = write_records(input, layer, header, tag, Output{nullptr, &tmp.file()}, progress,
                               header_written);
        !r)
        return r;
    // Rewinds the same handle, so the check reads exactly what was written to this file.
    if (auto s = tmp.file().seek(0); !s) return fail(s.error());
    // Buffered by one full record, the largest read the check performs.
    BufferedFileReader reader(tmp.file(), CHUNK_SIZE + crypto::TAG_LEN);
    // reopen reads the header back from the file and authenticates it, building an independent
    // layer for verification.
    auto check = reopen(reader);
    if (!check) return std::unexpected(check.error());
    if (auto r = verify_records(reader, *check); !r) return r;
    // Placement happens only after every record read back has opened and the totals agree; before
    // that the destination is not touched here.
    if (auto p = tmp.place_at(destination); !p) return fail(p.error());
    return {};
}

// The read-back check's key derivation, started early on a thread of its own
// from the salt and cost read back from the header in the file, so that it
// runs while the chunks are sealed. The check then reads the header again
// and uses that key only when it names the same salt and cost.
class EarlyCheckKey {
public:
    // Holds only a view of the password, so the caller's password must outlive this object. The
    // destructor joins, so the thread never outlives the fields it writes.
    explicit EarlyCheckKey(std::string_view password) : password_(password) {}
    ~EarlyCheckKey() { join(); }
    EarlyCheckKey(const EarlyCheckKey&) = delete;
    EarlyCheckKey& operator=(const EarlyCheckKey&) = delete;

    // Reads the header at the start of `file` and starts the derivation. Any
    // failure leaves the derivation to the check itself.
    void start(File& file) {
        // Reads the header as it is in the file, not as it was built in memory, so the derivation
        // uses what a reader would see.
        std::array<std::uint8_t, HEADER_LEN> bytes{};
        auto got = file.read_full_at(0, bytes);
        // An incomplete or invalid header starts nothing, and open then derives on its own.
        if (!got || *got != bytes.size()) return;
        auto h = Header::from_bytes(bytes);
        if (!h) return;
        salt_ = h->salt;
        params_ = h->params;
        // If the thread cannot be created, key_ stays empty and open derives the key itself.
        try {
            thread_ = std::thread([this] {
                try {
                    // key_ is written on this thread and read in open only after join, which
                    // orders the two.
                    key_.emplace(crypto::derive_key(password_, salt_, params_));
                } catch (...) {
                    key_.reset();  // the check derives again and reports
                }
            });
        } catch (...) {
        }
    }

    // The reading procedure up to the first record.
    Result<ChunkLayer> open(ByteSource& in) {
        auto p = read_v1_prefix(in);
        if (!p) return std::unexpected(p.error());
        join();
        // The early key is used only when the header read again names the same salt and cost;
        // otherwise a fresh derivation is done from the header just read.
        if (key_ && salt_ == p->header.salt && params_ == p->header.params) {
            auto key = std::move(*key_);
            key_.reset();
            // A derivation error stored by the thread is reported as the check's own failure.
            if (!key) return fail(key.error());
            return open_v1_with_key(*p, std::move(*key));
        }
        auto key = crypto::derive_key(password_, p->header.salt, p->header.params);
        if (!key) return fail(key.error());
        return open_v1_with_key(*p, std::move(*key));
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string_view password_;
    crypto::Salt salt_{};
    crypto::Argon2Params params_{};
    // Empty means no usable early derivation; otherwise holds the derivation's result, key or
    // error.
    std::optional<std::expected<crypto::DerivedKey, crypto::CryptoError>> key_;
    std::thread thread_;
};

}  // namespace

// ---- version 1 files ---------------------------------------------------------------

namespace {

// Encryption into a version 1 container of `size` bytes whose chunks come
// from the input that `input_for` makes for the chunk layer.
Result<void> encrypt_v1(std::uint64_t size, const std::function<ChunkInput(const ChunkLayer&)>& input_for,
                        const fs::path& destination, std::string_view password,
                        const crypto::Argon2Params& params, const ProgressSink& progress) {
    // Fresh salt and base nonce for every container; the chunk size is fixed to CHUNK_SIZE.
    Header h;
    h.salt = crypto::generate_salt();
    h.base_nonce = crypto::generate_base_nonce();
    h.params = params;
    h.chunk_size = CHUNK_SIZE;
    h.plaintext_size = size;
    h.chunk_count = chunk_count_for(size);
    // The key is derived before the temporary file exists, so a failed derivation creates no file.
    auto key = crypto::derive_key(password, h.salt, params);
    if (!key) return fail(key.error());
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    const auto header = h.to_bytes();
    auto tag = seal_header_tag(key->bytes(), h.base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    // The layer takes the key over; the check must derive its own key from the password.
    ChunkLayer layer(std::move(*key), h.base_nonce, header_digest(header, *tag), h.chunk_size,
                     h.chunk_count, h.plaintext_size);
    // Declared after tmp, so it is destroyed first and its derivation thread is joined before the
    // temporary file guard is released.
    EarlyCheckKey check_key(password);
    // header_written starts the check's derivation as soon as the header is on disk, so it runs
    // while the chunks are sealed.
    return seal_to_destination(
        input_for(layer), layer, header, *tag, *tmp, destination, progress,
        [&](ByteSource& in) { return check_key.open(in); },
        [&] { check_key.start(tmp->file()); });
}

}  // namespace

// Binds the generic v1 encryption to a plain byte source read in order.
static Result<void> encrypt_source_with_progress_unguarded(ByteSource& source, std::uint64_t size,
                                                           const fs::path& destination, std::string_view password,
                                                           const crypto::Argon2Params& params,
                                                           const ProgressSink& progress) {
    return encrypt_v1(
        size, [&](const ChunkLayer& layer) { return source_input(source, layer); }, destination,
        password, params, progress);
}

static Result<void> encrypt_sealed_with_progress_unguarded(SealedStreamReader& source,
                                                           const fs::path& destination,
                                                           std::string_view password,
                                                           const crypto::Argon2Params& params,
                                                           const ProgressSink& progress) {
    // The stream's records and the container's chunks have the same size, so
    // record i is chunk i: only reading stays on this thread.
    auto input_for = [&source](const ChunkLayer&) {
        ChunkInput input;
        input.extra = crypto::TAG_LEN;
        // Each produce reads one sealed record with its tag; run_chunks leaves room for it because
        // extra is TAG_LEN.
        input.produce = [&source](std::uint64_t i, std::span<std::uint8_t> in) -> Result<std::size_t> {
            const std::size_t len = source.record_len(i);
            // record_len 0 only for the single chunk of an empty stream: nothing is read, decode
            // sees an empty input and leaves an empty plaintext, sealed as the last chunk.
            if (len == 0) return 0;  // the one empty chunk of an empty stream
            if (auto r = source.read_record(i, in.first(len + crypto::TAG_LEN)); !r) return fail(r.error());
            return len + crypto::TAG_LEN;
        };
        input.decode = [&source](std::uint64_t i, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> plain) -> Result<void> {
            if (in.empty()) return {};
            // Opens source record i directly into the container record's room, on a worker.
            if (auto r = source.open_record(i, in, plain); !r) return fail(r.error());
            return {};
        };
        return input;
    };
    // The container size is the stream's plaintext size, so chunk counts of stream and container
    // agree.
    return encrypt_v1(source.size(), input_for, destination, password, params, progress);
}

static Result<void> encrypt_file_with_progress_unguarded(const fs::path& source, const fs::path& destination,
                                                         std::string_view password,
                                                         const crypto::Argon2Params& params,
                                                         const ProgressSink& progress) {
    // The length is taken from the handle we read, so it describes that file.
    auto file = File::open_regular(source);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    FileSource src(*file);
    // Goes through the guarded public entry point, so the size and handle are passed on together.
    return encrypt_source_with_progress(src, *size, destination, password, params, progress);
}

Result<void> encrypt_file(const fs::path& source, const fs::path& destination,
                          std::string_view password, const crypto::Argon2Params& params) {
    // Same as the progress variant, with a sink that never cancels.
    return encrypt_file_with_progress(source, destination, password, params, always_continue);
}

namespace {

Result<void> decrypt_v1_to(const fs::path& container, std::string_view password, Output out,
                           const ProgressSink& progress) {
    // BufferedFileReader sized for one full record, the largest single read decryption makes.
    auto file = File::open_regular(container);
    if (!file) return fail(file.error());
    BufferedFileReader reader(*file, CHUNK_SIZE + crypto::TAG_LEN);
    auto layer = open_v1(reader, password);
    if (!layer) return std::unexpected(layer.error());
    return decrypt_records_to(reader, *layer, out, progress);
}

}  // namespace

static Result<void> decrypt_file_to_sink_with_progress_unguarded(const fs::path& container,
                                                                 std::string_view password, ByteSink& out,
                                                                 const ProgressSink& progress) {
    // Sink output: plaintext is written in order and never gets write-back.
    return decrypt_v1_to(container, password, Output{&out, nullptr}, progress);
}

static Result<void> decrypt_file_with_progress_unguarded(const fs::path& container, const fs::path& destination,
                                                         std::string_view password, const ProgressSink& progress) {
    // Plaintext goes to a temporary file first, and place_at moves it to the destination only
    // after every record and the trailing checks have passed.
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    if (auto r = decrypt_v1_to(container, password, Output{nullptr, &tmp->file()}, progress); !r)
        return r;
    if (auto p = tmp->place_at(destination); !p) return fail(p.error());
    return {};
}

Result<void> decrypt_file(const fs::path& container, const fs::path& destination,
                          std::string_view password) {
    return decrypt_file_with_progress(container, destination, password, always_continue);
}

// ---- version 2 -----------------------------------------------------------------

std::vector<std::uint8_t> serialize_header_v2(const KeySource& key_source,
                                              const crypto::Nonce& base_nonce,
                                              std::uint32_t chunk_size, std::uint64_t chunk_count,
                                              std::uint64_t plaintext_size) {
    // Layout: magic, version, key-source tag (0 password, 1 recipients), then the source's fields,
    // then base nonce (12), chunk size (4), chunk count (8) and plaintext size (8), all
    // big-endian; from_reader reads the same order.
    std::vector<std::uint8_t> b(MAGIC.begin(), MAGIC.end());
    b.push_back(VERSION_2);
    auto put = [&](std::uint64_t v, int width) { big_endian::append(b, v, width); };
    // Password source: 16-byte salt, memory, iterations, parallelism, the 25 bytes from_reader
    // takes.
    if (const auto* pw = std::get_if<KeySource::Password>(&key_source.value)) {
        b.push_back(0);
        b.insert(b.end(), pw->salt.begin(), pw->salt.end());
        put(pw->params.memory_kib, 4);
        put(pw->params.iterations, 4);
        b.push_back(pw->params.parallelism);
    } else {
        // Recipients source: a 2-byte count, then per entry a 2-byte label length, the label, a
        // 2-byte key length and the wrapped key. Widths are 2 bytes, so callers must check limits
        // before serializing.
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

// take appends n bytes read from the reader to header_bytes and points into them. Each pointer
// holds only until the next take, since resize may reallocate; every use below reads it before
// taking again.
Result<HeaderV2> HeaderV2::from_reader(ByteSource& reader) {
    HeaderV2 h;
    auto take = [&](std::size_t n) -> Result<const std::uint8_t*> {
        const std::size_t at = h.header_bytes.size();
        h.header_bytes.resize(at + n);
        if (auto r = read_exact_or(reader, std::span(h.header_bytes).subspan(at, n),
                                   Kind::Truncated);
            !r)
            return std::unexpected(r.error());
        return h.header_bytes.data() + at;
    };
    // Six bytes: magic, version and key-source tag.
    auto first = take(6);
    if (!first) return std::unexpected(first.error());
    if (!std::equal(MAGIC.begin(), MAGIC.end(), *first) || (*first)[4] != VERSION_2)
        return fail(Kind::InvalidHeader);
    const std::uint8_t tag = (*first)[5];
    if (tag == 0) {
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
        // At least one recipient and at most MAX_RECIPIENTS, checked before any entry is read.
        if (count < 1 || count > MAX_RECIPIENTS) return fail(Kind::InvalidHeader);
        KeySource::Recipients rs;
        for (std::uint64_t i = 0; i < count; ++i) {
            RecipientEntry e;
            auto ll = take(2);
            if (!ll) return std::unexpected(ll.error());
            const std::size_t label_len = static_cast<std::size_t>(big_endian::get(*ll, 2));
            // Each length is checked before its bytes are taken, so an entry can never claim more
            // than MAX_LABEL_LEN or MAX_WRAPPED_KEY_LEN.
            if (label_len > MAX_LABEL_LEN) return fail(Kind::InvalidHeader);
            auto label = take(label_len);
            if (!label) return std::unexpected(label.error());
            e.label.assign(*label, *label + label_len);
            auto kl = take(2);
            if (!kl) return std::unexpected(kl.error());
            const std::size_t key_len = static_cast<std::size_t>(big_endian::get(*kl, 2));
            if (key_len > MAX_WRAPPED_KEY_LEN) return fail(Kind::InvalidHeader);
            auto wk = take(key_len);
            if (!wk) return std::unexpected(wk.error());
            e.wrapped_key.assign(*wk, *wk + key_len);
            rs.entries.push_back(std::move(e));
        }
        h.key_source.value = std::move(rs);
    } else {
        return fail(Kind::InvalidHeader);
    }
    // Fixed tail of 32 bytes: 12 nonce, 4 chunk size, 8 count, 8 size.
    auto tail = take(32);
    if (!tail) return std::unexpected(tail.error());
    std::memcpy(h.base_nonce.data(), *tail, 12);
    h.chunk_size = static_cast<std::uint32_t>(big_endian::get(*tail + 12, 4));
    h.chunk_count = big_endian::get(*tail + 16, 8);
    h.plaintext_size = big_endian::get(*tail + 24, 8);
    // Same structural check as version 1; authentication comes later with the tag over
    // header_bytes.
    if (!chunk_fields_valid(h.chunk_size, h.chunk_count, h.plaintext_size))
        return fail(Kind::InvalidHeader);
    return h;
}

static Result<void> encrypt_file_with_raw_key_and_progress_unguarded(const fs::path& source,
                                                                     const fs::path& destination,
                                                                     crypto::RawKey key,
                                                                     const std::vector<Recipient>& recipients,
                                                                     const ProgressSink& progress) {
    // Take the key over first so it is wiped on every way out.
    crypto::DerivedKey k = std::move(key).into_derived_key();
    // Rejected before any file is opened, using the same limits from_reader enforces, so every
    // header written here can be read back.
    if (recipients.empty() || recipients.size() > MAX_RECIPIENTS) return fail(Kind::InvalidHeader);
    for (const auto& r : recipients)
        if (r.label.size() > MAX_LABEL_LEN || r.wrapped_key.size() > MAX_WRAPPED_KEY_LEN)
            return fail(Kind::InvalidHeader);
    auto file = File::open_regular(source);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    KeySource::Recipients rs;
    // Copies the recipients, since the caller's vector stays borrowed.
    for (const auto& r : recipients) rs.entries.push_back(RecipientEntry{r.label, r.wrapped_key});
    const KeySource ks{std::move(rs)};
    const crypto::Nonce base_nonce = crypto::generate_base_nonce();
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    const std::uint64_t count = chunk_count_for(*size);
    // The header is built with the real count and size from the opened handle.
    const auto header = serialize_header_v2(ks, base_nonce, CHUNK_SIZE, count, *size);
    auto tag = seal_header_tag(k.bytes(), base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    // A copy of the key bytes taken before k moves into the layer, used to reopen the container
    // during the read-back.
    const crypto::DerivedKey check_key(k.bytes());
    ChunkLayer layer(std::move(k), base_nonce, header_digest(header, *tag), CHUNK_SIZE, count,
                     *size);
    FileSource src(*file);
    // No early key is needed here: the raw key needs no derivation.
    return seal_to_destination(source_input(src, layer), layer, header, *tag, *tmp, destination, progress,
                               [&](ByteSource& in) { return open_v2(in, check_key.bytes()); });
}

Result<void> encrypt_file_with_raw_key(const fs::path& source, const fs::path& destination,
                                       crypto::RawKey key,
                                       const std::vector<Recipient>& recipients) {
    return encrypt_file_with_raw_key_and_progress(source, destination, std::move(key), recipients,
                                                  always_continue);
}

static Result<void> decrypt_file_with_raw_key_and_progress_unguarded(const fs::path& container,
                                                                     const fs::path& destination,
                                                                     crypto::RawKey key,
                                                                     const ProgressSink& progress) {
    // Takes the key over first, so it is wiped on every return path.
    const crypto::DerivedKey k = std::move(key).into_derived_key();
    auto tmp = create_tmp_path(destination);
    if (!tmp) return fail(tmp.error());
    auto file = File::open_regular(container);
    if (!file) return fail(file.error());
    BufferedFileReader reader(*file, CHUNK_SIZE + crypto::TAG_LEN);
    // The header tag proves the raw key before any record is opened.
    auto layer = open_v2(reader, k.bytes());
    if (!layer) return std::unexpected(layer.error());
    if (auto r = decrypt_records_to(reader, *layer, Output{nullptr, &tmp->file()}, progress); !r)
        return r;
    if (auto p = tmp->place_at(destination); !p) return fail(p.error());
    return {};
}

Result<void> decrypt_file_with_raw_key(const fs::path& container, const fs::path& destination,
                                       crypto::RawKey key) {
    return decrypt_file_with_raw_key_and_progress(container, destination, std::move(key),
                                                  always_continue);
}

// Reads only the unauthenticated header to tell which kind of key a container needs; nothing is
// verified.
static Result<KeyRequirement> inspect_key_requirement_unguarded(const fs::path& container) {
    std::uint8_t version = 0;
    {
        auto file = File::open_regular(container);
        if (!file) return fail(file.error());
        BufferedFileReader reader(*file);
        std::array<std::uint8_t, 5> start{};
        if (auto r = read_exact_or(reader, start, Kind::Truncated); !r)
            return std::unexpected(r.error());
        if (!std::equal(MAGIC.begin(), MAGIC.end(), start.begin())) return fail(Kind::InvalidHeader);
        version = start[4];
    }
    // Version 1 containers always need a password.
    if (version == VERSION_1) return KeyRequirement{KeyRequirement::Password{}};
    if (version != VERSION_2) return fail(Kind::InvalidHeader);
    auto file = File::open_regular(container);
    if (!file) return fail(file.error());
    BufferedFileReader reader(*file);
    auto h = HeaderV2::from_reader(reader);
    if (!h) return std::unexpected(h.error());
    // Recipient entries are moved out so the caller can pick one to unwrap; a password source
    // gives Password.
    if (auto* rs = std::get_if<KeySource::Recipients>(&h->key_source.value))
        return KeyRequirement{KeyRequirement::Recipients{std::move(rs->entries)}};
    return KeyRequirement{KeyRequirement::Password{}};
}

// ---- in memory -----------------------------------------------------------------

namespace {

// Appends to a vector; when it must grow, the old allocation is wiped so no
// stray copy of the plaintext is left in freed memory.
class VectorSink : public ByteSink {
public:
    // wipe_on_growth is set only where the vector receives plaintext.
    VectorSink(std::vector<std::uint8_t>& v, bool wipe_on_growth) : v_(v), wipe_(wipe_on_growth) {}
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override {
        // Example: size 10, capacity 16, writing 10: 20 exceeds 16, so the new buffer reserves
        // max(20, 32) = 32, copies the 10 bytes, and the old allocation is wiped in full,
        // including its unused capacity, before swapping.
        if (wipe_ && v_.size() + data.size() > v_.capacity()) {
            std::vector<std::uint8_t> bigger;
            bigger.reserve(std::max(v_.size() + data.size(), v_.capacity() * 2));
            bigger.assign(v_.begin(), v_.end());
            v_.resize(v_.capacity());
            crypto::purge(v_);
            v_.swap(bigger);
        }
        // After the swap there is room, so this insert does not reallocate and leave another copy.
        v_.insert(v_.end(), data.begin(), data.end());
        return {};
    }

private:
    std::vector<std::uint8_t>& v_;
    bool wipe_;
};

// Wipes a vector's whole allocation (also the unused capacity).
void purge_vector(std::vector<std::uint8_t>& v) {
    // Resizing to capacity first lets purge reach bytes beyond size as well.
    v.resize(v.capacity());
    crypto::purge(v);
    v.clear();
}

}  // namespace

static Result<std::vector<std::uint8_t>> encrypt_bytes_unguarded(std::span<const std::uint8_t> plaintext,
                                                                 std::string_view password,
                                                                 const crypto::Argon2Params& params) {
    Header h;
    h.salt = crypto::generate_salt();
    h.base_nonce = crypto::generate_base_nonce();
    h.params = params;
    h.plaintext_size = plaintext.size();
    // Chunk count uses the default chunk size, matching the header field left at its default.
    h.chunk_count = chunk_count_for(plaintext.size());
    auto key = crypto::derive_key(password, h.salt, params);
    if (!key) return fail(key.error());
    // Copy of the key bytes kept for the read-back check after the key moves into the layer.
    const crypto::DerivedKey check_key(key->bytes());
    std::vector<std::uint8_t> out;
    // Reserves the exact container size, so the sink never grows while writing.
    out.reserve(HEADER_LEN + HEADER_TAG_LEN + plaintext.size() + crypto::TAG_LEN * h.chunk_count);
    const auto header = h.to_bytes();
    auto tag = seal_header_tag(key->bytes(), h.base_nonce, header);
    if (!tag) return std::unexpected(tag.error());
    ChunkLayer layer(std::move(*key), h.base_nonce, header_digest(header, *tag), h.chunk_size,
                     h.chunk_count, h.plaintext_size);
    MemorySource src(plaintext);
    // No wiping on growth: this vector only receives header, tag and sealed records.
    VectorSink sink(out, false);
    if (auto r = write_records(source_input(src, layer), layer, header, *tag, Output{&sink, nullptr},
                               always_continue);
        !r)
        return std::unexpected(r.error());
    // Verify what we produced with the same key, as an independent reader.
    MemorySource check(out);
    auto prefix = read_v1_prefix(check);
    if (!prefix) return std::unexpected(prefix.error());
    auto reopened = open_v1_with_key(*prefix, crypto::DerivedKey(check_key.bytes()));
    if (!reopened) return std::unexpected(reopened.error());
    // The container is returned only after every record read back has opened and the totals agree.
    if (auto r = verify_records(check, *reopened); !r) return std::unexpected(r.error());
    return out;
}

static Result<std::vector<std::uint8_t>> decrypt_bytes_unguarded(std::span<const std::uint8_t> container,
                                                                 std::string_view password) {
    std::vector<std::uint8_t> out;
    // Only a container long enough to hold a header is parsed for the size hint; a failed parse
    // just skips the reservation.
    if (container.size() >= HEADER_LEN) {
        auto h = Header::from_bytes(container.first<HEADER_LEN>());
        // Never reserve more than the input on an unauthenticated claim.
        if (h && h->plaintext_size > 0)
            out.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(container.size(), h->plaintext_size)));
    }
    MemorySource in(container);
    auto layer = open_v1(in, password);
    if (!layer) return std::unexpected(layer.error());
    // Wipes on growth because this vector receives plaintext.
    VectorSink sink(out, true);
    if (auto r = decrypt_records_to(in, *layer, Output{&sink, nullptr}, always_continue); !r) {
        // A failure may leave part of the plaintext in out, so its whole allocation is wiped
        // before returning.
        purge_vector(out);
        return std::unexpected(r.error());
    }
    return out;
}

// ---- entry points: an allocation failure is an I/O error --------------------------

namespace {

// Turns the guard's I/O error into an Io FormatError of the entry point's result type.
template <class T>
Result<T> out_of_memory_failure(io::IoError e) {
    return std::unexpected(FormatError(std::move(e)));
}

template <class T, class Body>
Result<T> guarded(Body&& body) {
    return out_of_memory::guard(std::forward<Body>(body), out_of_memory_failure<T>);
}

}  // namespace

Result<void> encrypt_source_with_progress(ByteSource& source, std::uint64_t size,
                                          const fs::path& destination, std::string_view password,
                                          const crypto::Argon2Params& params,
                                          const ProgressSink& progress) {
    // Each public entry point only wraps its unguarded body in guarded.
    return guarded<void>([&] {
        return encrypt_source_with_progress_unguarded(source, size, destination, password, params,
                                                      progress);
    });
}

Result<void> encrypt_sealed_with_progress(SealedStreamReader& source, const fs::path& destination,
                                          std::string_view password,
                                          const crypto::Argon2Params& params,
                                          const ProgressSink& progress) {
    return guarded<void>([&] {
        return encrypt_sealed_with_progress_unguarded(source, destination, password, params, progress);
    });
}

Result<void> encrypt_file_with_progress(const fs::path& source, const fs::path& destination,
                                        std::string_view password,
                                        const crypto::Argon2Params& params,
                                        const ProgressSink& progress) {
    return guarded<void>([&] {
        return encrypt_file_with_progress_unguarded(source, destination, password, params, progress);
    });
}

Result<void> decrypt_file_to_sink_with_progress(const fs::path& container,
                                                std::string_view password, ByteSink& out,
                                                const ProgressSink& progress) {
    return guarded<void>(
        [&] { return decrypt_file_to_sink_with_progress_unguarded(container, password, out, progress); });
}

Result<void> decrypt_file_with_progress(const fs::path& container, const fs::path& destination,
                                        std::string_view password, const ProgressSink& progress) {
    return guarded<void>(
        [&] { return decrypt_file_with_progress_unguarded(container, destination, password, progress); });
}

Result<void> encrypt_file_with_raw_key_and_progress(const fs::path& source,
                                                    const fs::path& destination,
                                                    crypto::RawKey key,
                                                    const std::vector<Recipient>& recipients,
                                                    const ProgressSink& progress) {
    return guarded<void>([&] {
        // The key is moved into the body, which takes it over as its first step.
        return encrypt_file_with_raw_key_and_progress_unguarded(source, destination, std::move(key),
                                                                recipients, progress);
    });
}

Result<void> decrypt_file_with_raw_key_and_progress(const fs::path& container,
                                                    const fs::path& destination,
                                                    crypto::RawKey key,
                                                    const ProgressSink& progress) {
    return guarded<void>([&] {
        return decrypt_file_with_raw_key_and_progress_unguarded(container, destination, std::move(key),
                                                                progress);
    });
}

Result<KeyRequirement> inspect_key_requirement(const fs::path& container) {
    // Also guarded, because parsing a version 2 header allocates for its recipients.
    return guarded<KeyRequirement>([&] { return inspect_key_requirement_unguarded(container); });
}

Result<std::vector<std::uint8_t>> encrypt_bytes(std::span<const std::uint8_t> plaintext,
                                                std::string_view password,
                                                const crypto::Argon2Params& params) {
    return guarded<std::vector<std::uint8_t>>(
        [&] { return encrypt_bytes_unguarded(plaintext, password, params); });
}

Result<std::vector<std::uint8_t>> decrypt_bytes(std::span<const std::uint8_t> container,
                                                std::string_view password) {
    // Decryption results in memory are guarded the same way as those written to files.
    return guarded<std::vector<std::uint8_t>>([&] { return decrypt_bytes_unguarded(container, password); });
}

}  // namespace format
