// The chunk engine shared by the container versions, and the layout values
// every version computes the same way.
#include "container/container_engine.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"
#include "container/container_parallel.h"
#include "path_text.h"

namespace format {

namespace fs = std::filesystem;
using crypto::CryptoError;

namespace detail {

// Reads until `buf` is full or the source ends.
std::expected<std::size_t, io::IoError> read_upto(io::ByteSource& src, std::span<std::uint8_t> buf) {
    // One read may return fewer bytes than asked, so this loops. A read of 0 is taken as the end,
    // so a count below buf.size() means only that the source ended. An error returns it alone, and
    // the bytes already read are not counted.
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
Result<bool> has_more(io::ByteSource& src) {
    // The probe consumes the byte it reads, so it is only asked once nothing more is wanted from
    // the source.
    std::uint8_t b = 0;
    auto n = read_upto(src, std::span(&b, 1));
    if (!n) return fail(n.error());
    return *n != 0;
}

}  // namespace detail

using namespace detail;

// ---- layout helpers ------------------------------------------------------------

std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size) {
    // An empty plaintext still gets one, empty, chunk. With chunk_size 4: size 10 gives 2 + 1 = 3,
    // size 8 gives 2, size 0 gives 1.
    if (plaintext_size == 0) return 1;
    return plaintext_size / chunk_size + (plaintext_size % chunk_size != 0 ? 1 : 0);
}

// The checks run in order, so each later one may rely on the earlier ones having passed.
bool chunk_fields_valid(std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size) {
    if (chunk_size < MIN_CHUNK_SIZE || chunk_size > MAX_CHUNK_SIZE) return false;
    if (plaintext_size == 0) {
        if (chunk_count != 1) return false;
    } else {
        // This keeps plaintext_size + chunk_size - 1 below wrapping, so the ceiling division on
        // the next line is exact.
        if (plaintext_size > UINT64_MAX - chunk_size) return false;
        if (chunk_count != (plaintext_size + chunk_size - 1) / chunk_size) return false;
    }
    // This guarantees that chunk_count * chunk_size fits in 64 bits, which chunk_len's index *
    // chunk_size and the record offsets rely on. It also bounds every index at UINT64_MAX - 1.
    if (chunk_count > UINT64_MAX / chunk_size) return false;
    return true;
}

// The digest covers the header bytes and their tag, and it enters every chunk's associated data.
Digest header_digest(std::span<const std::uint8_t> header_bytes, std::span<const std::uint8_t, HEADER_TAG_LEN> tag) {
    const std::span<const std::uint8_t> parts[] = {header_bytes, tag};
    return crypto::sha256(parts);
}

// The layout is the 32 digest bytes, then the big-endian index at bytes 32 to 39, then the last
// flag at byte 40. A chunk therefore opens only at the index and last-ness it was sealed with.
std::array<std::uint8_t, CHUNK_AAD_LEN> chunk_aad(const Digest& digest, std::uint64_t index, bool last) {
    std::array<std::uint8_t, CHUNK_AAD_LEN> aad{};
    std::memcpy(aad.data(), digest.data(), 32);
    big_endian::put(aad.data() + 32, index, 8);
    aad[40] = last ? 1 : 0;
    return aad;
}

crypto::Nonce chunk_nonce(const crypto::Nonce& base_nonce, std::uint64_t index) {
    return crypto::nonce_for_counter(base_nonce, index);
}

// The header tag takes counter UINT64_MAX, which no chunk index reaches, because a valid
// chunk_count keeps indices at most UINT64_MAX - 1.
crypto::Nonce header_tag_nonce(const crypto::Nonce& base_nonce) {
    return crypto::nonce_for_counter(base_nonce, UINT64_MAX);
}

// ---- chunk layer ---------------------------------------------------------------

ChunkLayer::ChunkLayer(crypto::DerivedKey key, const crypto::Nonce& base_nonce, const Digest& digest,
                       std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size)
    : key_(std::move(key)),
      base_nonce_(base_nonce),
      digest_(digest),
      chunk_size_(chunk_size),
      chunk_count_(chunk_count),
      plaintext_size_(plaintext_size) {}

// Every chunk but the last is full, and the last takes the remainder. With size 10, chunk 4 and
// count 3, index 2 gives 10 - 8 = 2. With size 8 and count 2, index 1 gives 4. An empty container
// gives 0.
std::size_t ChunkLayer::chunk_len(std::uint64_t index) const {
    if (index + 1 < chunk_count_) return chunk_size_;
    return static_cast<std::size_t>(plaintext_size_ - index * chunk_size_);
}

// The last flag comes from the index alone. Any crypto failure is reported as
// AuthenticationFailed, whatever its cause.
Result<void> ChunkLayer::seal(std::uint64_t index, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> record) const {
    const auto aad = chunk_aad(digest_, index, index + 1 >= chunk_count_);
    if (auto r = crypto::seal_into(key_.bytes(), chunk_nonce(base_nonce_, index), plaintext, aad, record); !r)
        return fail(CryptoError::AuthenticationFailed);
    return {};
}

// The header tag has already checked the key (open_header answers WrongPassword there), so a chunk
// that fails here is reported as Corrupted.
Result<void> ChunkLayer::open(std::uint64_t index, std::span<const std::uint8_t> record,
                              std::span<std::uint8_t> plaintext) const {
    const auto aad = chunk_aad(digest_, index, index + 1 >= chunk_count_);
    if (auto r = crypto::open_into(key_.bytes(), chunk_nonce(base_nonce_, index), record, aad, plaintext); !r)
        return fail(Kind::Corrupted);
    return {};
}

// Only a short read gives at_eof. An I/O error goes out through fail instead.
Result<void> read_exact_or(io::ByteSource& reader, std::span<std::uint8_t> buf, FormatError at_eof) {
    auto n = read_upto(reader, buf);
    if (!n) return fail(n.error());
    if (*n < buf.size()) return std::unexpected(std::move(at_eof));
    return {};
}

// ---- shared chunk loops -----------------------------------------------------------

namespace {

io::IoError source_shorter() {
    return io::IoError::custom(io::IoErrorKind::UnexpectedEof,
                               "le fichier source est plus court que sa taille initiale");
}

io::IoError source_longer() {
    return io::IoError::custom(io::IoErrorKind::InvalidData,
                               "le fichier source est plus long que sa taille initiale "
                               "(modifié pendant le chiffrement)");
}

// Every 8 MiB written, FileOutput asks the OS to start writeback of that range. The
// BackgroundFlusher syncs on its own, coarser step.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;

}  // namespace

namespace detail {

// The write is positional at written_, so no seek is needed. started_ marks the first byte not yet
// handed to writeback. The flusher is told the running total and decides itself when to sync.
std::expected<void, io::IoError> FileOutput::write(std::span<const std::uint8_t> data) {
    if (auto w = file_.write_all_at(written_, data); !w) return w;
    written_ += data.size();
    if (written_ - started_ >= WRITEBACK_STEP) {
        file_.start_writeback(started_, written_ - started_);
        started_ = written_;
    }
    flusher_.advance(written_);
    return {};
}

// This does not sync. It waits for the background flushes and returns the first error they hit.
Result<void> FileOutput::finish() {
    if (auto r = flusher_.finish(); !r) return fail(r.error());
    return {};
}

// The lambda keeps references to source and layer, so both must outlive the returned ChunkInput.
// It reads sequentially, so it must be called in index order.
ChunkInput source_input(io::ByteSource& source, const ChunkLayer& layer) {
    ChunkInput input;
    input.produce = [&source, &layer](std::uint64_t i, std::span<std::uint8_t> in) -> Result<std::size_t> {
        const std::size_t len = layer.chunk_len(i);
        auto n = read_upto(source, in.first(len));
        if (!n) return fail(n.error());
        // A source that ends before chunk_len(i) bytes fails here rather than sealing a short
        // chunk.
        if (*n < len) return fail(source_shorter());
        // Only after the last chunk is one more byte probed. That byte is consumed, which is
        // harmless at this point.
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

// The header and tag are written first and header_written is called, all before any chunk is
// produced.
Result<void> write_records(const ChunkInput& input, const ChunkLayer& layer, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> tag, io::ByteSink& out, const ProgressSink& progress,
                           const std::function<void()>& header_written) {
    if (auto w = out.write(header); !w) return fail(w.error());
    if (auto w = out.write(tag); !w) return fail(w.error());
    if (header_written) header_written();
    const std::uint64_t count = layer.chunk_count();
    std::uint64_t done = 0;
    detail::ChunkJobs jobs;
    jobs.produce = input.produce;
    jobs.produce_anywhere = input.produce_anywhere;
    jobs.work = [&](std::uint64_t i, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> rec) -> Result<std::size_t> {
        if (!input.decode) {
            // Without decode, the produced bytes are the plaintext and are sealed straight into
            // the record room.
            const auto record = rec.first(in.size() + crypto::TAG_LEN);
            if (auto r = layer.seal(i, in, record); !r) return std::unexpected(r.error());
            return record.size();
        }
        // Decoded into the record's own room, then sealed in place.
        const std::size_t len = layer.chunk_len(i);
        const auto record = rec.first(len + crypto::TAG_LEN);
        if (auto r = input.decode(i, in, record.first(len)); !r) return std::unexpected(r.error());
        if (auto r = layer.seal(i, record.first(len), record); !r) {
            // The decoded plaintext is wiped if sealing fails, so it is not left in the buffer.
            crypto::purge(record);
            return std::unexpected(r.error());
        }
        return record.size();
    };
    jobs.consume = [&](std::uint64_t i, std::span<std::uint8_t> rec) -> Result<void> {
        if (auto w = out.write(rec); !w) return fail(w.error());
        // done counts plaintext bytes, so progress compares like with like against plaintext_size.
        done += rec.size() - crypto::TAG_LEN;
        // A progress sink that returns false stops the loop with Cancelled.
        if (!progress(ProgressUpdate{i, count, done, layer.plaintext_size()})) return fail(Kind::Cancelled);
        return {};
    };
    return detail::run_chunks(count, layer.chunk_size() + input.extra, layer.chunk_size() + crypto::TAG_LEN, jobs);
}

namespace {

// One reading of the records: `read` fills a record's whole room; `more`
// tells whether any byte follows the last record.
struct RecordReads {
    std::function<Result<void>(std::uint64_t i, std::span<std::uint8_t> record)> read;
    bool anywhere = false;
    std::function<Result<bool>()> more;
};

// Each record is read at chunk_len + TAG_LEN bytes, opened on a worker, and handed to consume in
// index order. Trailing bytes and a short total are checked only after all chunks open.
Result<void> read_records_with(const RecordReads& in, const ChunkLayer& layer, const PlainConsumer& consume) {
    const std::uint64_t count = layer.chunk_count();
    std::uint64_t total = 0;
    detail::ChunkJobs jobs;
    jobs.produce = [&](std::uint64_t i, std::span<std::uint8_t> buf) -> Result<std::size_t> {
        const std::size_t len = layer.chunk_len(i) + crypto::TAG_LEN;
        if (auto r = in.read(i, buf.first(len)); !r) return std::unexpected(r.error());
        return len;
    };
    jobs.produce_anywhere = in.anywhere;
    jobs.work = [&](std::uint64_t i, std::span<const std::uint8_t> rec,
                    std::span<std::uint8_t> plain) -> Result<std::size_t> {
        const std::size_t len = rec.size() - crypto::TAG_LEN;
        if (auto r = layer.open(i, rec, plain.first(len)); !r) return std::unexpected(r.error());
        // Nobody reads it: wiped on the worker, not in the ordered hand-over.
        if (!consume) crypto::purge(plain.first(len));
        return len;
    };
    jobs.consume = [&](std::uint64_t i, std::span<std::uint8_t> plain) -> Result<void> {
        total += plain.size();
        if (!consume) return {};
        auto r = consume(i, plain);
        // The plaintext is wiped after the consumer returns, whether or not it failed.
        crypto::purge(plain);
        return r;
    };
    if (auto r = detail::run_chunks(count, layer.chunk_size() + crypto::TAG_LEN, layer.chunk_size(), jobs); !r)
        return r;
    auto more = in.more();
    if (!more) return std::unexpected(more.error());
    // Bytes after the last record mean the file is not what the header describes, so it is
    // reported as Corrupted.
    if (*more) return fail(Kind::Corrupted);
    if (total != layer.plaintext_size()) return fail(Kind::Truncated);
    return {};
}

}  // namespace

// In the stream form, records are read in order, and a source that ends inside a record gives
// Truncated.
Result<void> read_records(io::ByteSource& in, const ChunkLayer& layer, const PlainConsumer& consume) {
    RecordReads reads;
    reads.read = [&](std::uint64_t, std::span<std::uint8_t> record) {
        return read_exact_or(in, record, Kind::Truncated);
    };
    reads.more = [&] { return has_more(in); };
    return read_records_with(reads, layer, consume);
}

// In the file form, records are read at fixed offsets, so anywhere lets them be read out of order.
Result<void> read_records(const RecordFile& in, const ChunkLayer& layer, const PlainConsumer& consume) {
    // Every record but the last is full.
    const std::uint64_t stride = std::uint64_t{layer.chunk_size()} + crypto::TAG_LEN;
    auto at = [&](std::uint64_t i) { return in.first + i * stride; };
    RecordReads reads;
    reads.read = [&](std::uint64_t i, std::span<std::uint8_t> record) -> Result<void> {
        auto got = in.file.read_full_at(at(i), record);
        if (!got) return fail(got.error());
        if (*got != record.size()) return fail(Kind::Truncated);
        return {};
    };
    reads.anywhere = true;
    reads.more = [&]() -> Result<bool> {
        const std::uint64_t last = layer.chunk_count() - 1;
        std::uint8_t b = 0;
        // One byte is probed right after the last record. With chunk 4, a 16-byte tag and count 3,
        // the last record starts at first + 40 and the probe is at first + 40 + 2 + 16 = first +
        // 58.
        auto got = in.file.read_full_at(at(last) + layer.chunk_len(last) + crypto::TAG_LEN, std::span(&b, 1));
        if (!got) return fail(got.error());
        return *got != 0;
    };
    return read_records_with(reads, layer, consume);
}

// Opens a header tag and builds the chunk layer.
Result<ChunkLayer> open_header(crypto::DerivedKey key, std::span<const std::uint8_t> header_bytes,
                               std::span<const std::uint8_t, HEADER_TAG_LEN> tag, const crypto::Nonce& base_nonce,
                               std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size) {
    // The tag is opened over empty text with the header as associated data. Failure most plainly
    // means the key is wrong, so it is reported as WrongPassword.
    std::span<std::uint8_t> nothing;
    if (auto r = crypto::open_into(key.bytes(), header_tag_nonce(base_nonce), tag, header_bytes, nothing); !r)
        return fail(Kind::WrongPassword);
    return ChunkLayer(std::move(key), base_nonce, header_digest(header_bytes, tag), chunk_size, chunk_count,
                      plaintext_size);
}

// This mirrors open_header: empty plaintext, the header as associated data, and only the tag as
// output, at counter UINT64_MAX.
Result<std::array<std::uint8_t, HEADER_TAG_LEN>> seal_header_tag(crypto::KeyView key, const crypto::Nonce& base_nonce,
                                                                 std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
    if (auto r = crypto::seal_into(key, header_tag_nonce(base_nonce), {}, header, tag); !r)
        return fail(CryptoError::AuthenticationFailed);
    return tag;
}

// The order is write, stop the flusher, rewind, parse the header again through reopen, verify
// every record, and only then place the file at destination. Any failure before placement leaves
// destination untouched.
Result<void> seal_to_destination(const ChunkInput& input, const ChunkLayer& layer, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> tag, fs_util::TempFile& tmp, const fs::path& destination,
                                 const ProgressSink& progress,
                                 const std::function<Result<ChunkLayer>(io::ByteSource&)>& reopen,
                                 const std::function<void()>& header_written) {
    FileOutput out(tmp.file());
    if (auto r = write_records(input, layer, header, tag, out, progress, header_written); !r) return r;
    if (auto r = out.finish(); !r) return r;
    if (auto s = tmp.file().seek(0); !s) return fail(s.error());
    io::BufferedFileReader reader(tmp.file());
    auto check = reopen(reader);
    if (!check) return std::unexpected(check.error());
    // reader.consumed() is the header length that reopen read, so the records are verified from
    // exactly where they begin in the temporary file.
    if (auto r = verify_records(RecordFile{tmp.file(), reader.consumed()}, *check); !r) return r;
    if (auto p = tmp.place_at(destination); !p) return fail(p.error());
    return {};
}

}  // namespace detail

}  // namespace format
