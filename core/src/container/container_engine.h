// Internal: what the container operations share. The chunk engine, used by
// versions 1 and 2 alike (code in container_engine.cpp): writing and reading
// chunk records, sealed or opened on all cores in chunk order, the header
// tag, the read-back check before placement, the container layer's temporary
// file and error helpers. Then version 1's reader up to its first record
// (code in container_v1.cpp), which the in-memory operations
// (container_memory.cpp) use too, and the guard that makes an allocation
// failure an I/O error at the entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "container/background_flusher.h"
#include "container/chunk_layer.h"
#include "format.h"
#include "fs/temporaries.h"
#include "base/out_of_memory.h"
#include "path_text.h"

namespace format {

// The container layer's temporary file, beside `target` (in "." when it has no
// folder part): ".corvane-tmp-" + 16 random characters, created new and
// empty, deleted when its guard is released unless it was placed.
inline std::expected<fs_util::TempFile, io::IoError> create_tmp_path(const std::filesystem::path& target) {
    return fs_util::TempFile::create_in(path_text::parent_or_current(target));
}

}  // namespace format

namespace format::detail {

using Kind = FormatError::Kind;

inline std::unexpected<FormatError> fail(Kind k) { return std::unexpected(FormatError(k)); }
inline std::unexpected<FormatError> fail(io::IoError e) { return std::unexpected(FormatError(std::move(e))); }
inline std::unexpected<FormatError> fail(crypto::CryptoError e) { return std::unexpected(FormatError(e)); }

inline bool always_continue(ProgressUpdate) { return true; }

// Reads until `buf` is full or the source ends.
std::expected<std::size_t, io::IoError> read_upto(io::ByteSource& src, std::span<std::uint8_t> buf);
// True when at least one more byte can be read.
Result<bool> has_more(io::ByteSource& src);

// Writes from offset 0 of a borrowed file through positional writes, and
// keeps the device busy meanwhile: the write-back of the complete prefix is
// started every few MiB and flushed on a thread of its own, so the sync at
// placement has little left to do.
class FileOutput final : public io::ByteSink {
public:
    explicit FileOutput(io::File& file) : file_(file), flusher_(&file) {}
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override;
    // Waits for the background flushes; one that failed fails the operation.
    Result<void> finish();

private:
    io::File& file_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    BackgroundFlusher flusher_;
};

// Where the chunks' plaintext comes from: `produce` fills chunk i's input on
// the reading thread, in order (or on any worker, when it reads at a position
// of its own), and returns its length (at most the chunk's length + `extra`);
// `decode`, when set, turns that input into the chunk's plaintext on a worker.
struct ChunkInput {
    std::size_t extra = 0;
    std::function<Result<std::size_t>(std::uint64_t i, std::span<std::uint8_t> in)> produce;
    bool produce_anywhere = false;  // positional `produce`, safe on any thread (run on the workers)
    std::function<Result<void>(std::uint64_t i, std::span<const std::uint8_t> in, std::span<std::uint8_t> plain)>
        decode;
};

// Chunks read from `source`, which must hold exactly plaintext_size bytes.
ChunkInput source_input(io::ByteSource& source, const ChunkLayer& layer);

// Writes header + tag, then every chunk of `input` sealed under `layer`, to
// `out`; `header_written`, when set, is called once header and tag are out.
Result<void> write_records(const ChunkInput& input, const ChunkLayer& layer, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> tag, io::ByteSink& out, const ProgressSink& progress,
                           const std::function<void()>& header_written = {});

using PlainConsumer = std::function<Result<void>(std::uint64_t i, std::span<std::uint8_t> plain)>;

// The records of a container file, from offset `first` (just after the
// header tag) on. Each sits at a fixed offset, so the workers read them.
struct RecordFile {
    io::File& file;
    std::uint64_t first;
};

// Reads and opens every record after the header tag, handing each plaintext
// chunk to `consume` in order and wiping it afterwards (an empty `consume`:
// wiped at once); then rejects trailing bytes and a wrong total.
Result<void> read_records(io::ByteSource& in, const ChunkLayer& layer, const PlainConsumer& consume);
Result<void> read_records(const RecordFile& in, const ChunkLayer& layer, const PlainConsumer& consume);

// Opens every record and keeps only the verdict.
template <class Records>
Result<void> verify_records(Records&& in, const ChunkLayer& layer) {
    return read_records(in, layer, PlainConsumer{});
}

// Reports every chunk written to `out`, with progress and cancellation.
template <class Records>
Result<void> decrypt_records_to(Records&& in, const ChunkLayer& layer, io::ByteSink& out,
                                const ProgressSink& progress) {
    std::uint64_t done = 0;
    return read_records(in, layer, [&](std::uint64_t i, std::span<std::uint8_t> plain) -> Result<void> {
        if (auto w = out.write(plain); !w) return fail(w.error());
        done += plain.size();
        if (!progress(ProgressUpdate{i, layer.chunk_count(), done, layer.plaintext_size()}))
            return fail(Kind::Cancelled);
        return {};
    });
}

// Opens a header tag and builds the chunk layer.
Result<ChunkLayer> open_header(crypto::DerivedKey key, std::span<const std::uint8_t> header_bytes,
                               std::span<const std::uint8_t, HEADER_TAG_LEN> tag, const crypto::Nonce& base_nonce,
                               std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size);

Result<std::array<std::uint8_t, HEADER_TAG_LEN>> seal_header_tag(crypto::KeyView key, const crypto::Nonce& base_nonce,
                                                                 std::span<const std::uint8_t> header);

// Writes a container through the temporary file's own handle, reads it back
// through that same handle, and places it. `header_written` (optional) is
// called once header and tag are in the file, before the chunks.
Result<void> seal_to_destination(const ChunkInput& input, const ChunkLayer& layer, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> tag, fs_util::TempFile& tmp,
                                 const std::filesystem::path& destination, const ProgressSink& progress,
                                 const std::function<Result<ChunkLayer>(io::ByteSource&)>& reopen,
                                 const std::function<void()>& header_written = {});

// The version 1 reading procedure up to the first record, in steps: the
// header and its tag as read, then the chunk layer under a key.
struct V1Prefix {
    std::array<std::uint8_t, HEADER_LEN> bytes{};
    Header header;
    std::array<std::uint8_t, HEADER_TAG_LEN> tag{};
};

Result<V1Prefix> read_v1_prefix(io::ByteSource& in);
Result<ChunkLayer> open_v1_with_key(const V1Prefix& p, crypto::DerivedKey key);
// With the password.
Result<ChunkLayer> open_v1(io::ByteSource& in, std::string_view password);

// Entry points: an allocation failure is an I/O error.
template <class T>
Result<T> out_of_memory_failure(io::IoError e) {
    return std::unexpected(FormatError(std::move(e)));
}

template <class T, class Body>
Result<T> guarded(Body&& body) {
    return out_of_memory::guard(std::forward<Body>(body), out_of_memory_failure<T>);
}

}  // namespace format::detail
