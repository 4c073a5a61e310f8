// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) at level 6: whole-buffer
// helpers and the streaming encoder/decoder the archive layer runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bulk_memory.h"
#include "io_error.h"

namespace compress {

inline constexpr int LEVEL = 6;
inline constexpr std::size_t DECOMPRESS_STEP = 65536;

// Why a stream could not be inflated. The cap has its own kind so callers
// never have to guess it from an I/O error kind or a text.
class DecompressError {
public:
    enum class Kind {
        Io,             // the decoder could not be set up (memory)
        Malformed,      // not a valid DEFLATE stream
        Truncated,      // the input ended before the final block
        LimitExceeded,  // the output would pass the caller's cap
    };

    static DecompressError io(io::IoError e) { return DecompressError(Kind::Io, std::move(e)); }
    static DecompressError malformed(std::string detail);
    static DecompressError truncated() { return DecompressError(Kind::Truncated, {}); }
    static DecompressError limit_exceeded() { return DecompressError(Kind::LimitExceeded, {}); }

    Kind kind() const { return kind_; }
    const io::IoError& io_error() const { return io_; }
    std::string message() const;
    std::string_view debug_name() const;
    bool operator==(const DecompressError&) const = default;

private:
    DecompressError(Kind k, io::IoError e) : kind_(k), io_(std::move(e)) {}
    Kind kind_;
    io::IoError io_;
};

std::expected<std::vector<std::uint8_t>, io::IoError> compress_bytes(std::span<const std::uint8_t> data);

// At most `cap` bytes of output; an exact fit is accepted.
std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes_capped(std::span<const std::uint8_t> data,
                                                                                  std::uint64_t cap);
std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes(std::span<const std::uint8_t> data);

// Result of one step of a streaming coder.
struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool stream_end = false;   // the whole stream is done
};

// Streaming raw DEFLATE encoder. Feed input with run(); finish with
// run(..., Flush::Finish) until stream_end. Flush::Sync ends the current block
// on a byte boundary, so independently compressed blocks can be concatenated
// (set_dictionary primes a block with the previous 32 KiB).
class Deflater {
public:
    enum class Flush { None, Sync, Finish };

    static std::expected<Deflater, io::IoError> create(int level = LEVEL);
    Deflater(Deflater&&) noexcept;
    Deflater& operator=(Deflater&&) noexcept;
    ~Deflater();

    std::expected<Step, io::IoError> run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, Flush flush);
    std::expected<void, io::IoError> set_dictionary(std::span<const std::uint8_t> dict);
    // Back to the state of a new encoder, keeping the allocated tables.
    std::expected<void, io::IoError> reset();

private:
    struct State;
    explicit Deflater(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Streaming raw DEFLATE decoder. Call run() with the input at hand; once
// stream_end is reported, the remaining input is not part of the stream.
// An input that runs out before stream_end is a truncated stream.
class Inflater {
public:
    static std::expected<Inflater, DecompressError> create();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    ~Inflater();

    std::expected<Step, DecompressError> run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    bool finished() const;
    // Back to the state of a new decoder, keeping the allocated window.
    std::expected<void, DecompressError> reset();
    // Right after reset(): the output that went before, up to 32 KiB, which
    // the stream may refer back to. Without it, a reference before the
    // decoder's own output is a malformed stream.
    std::expected<void, DecompressError> set_dictionary(std::span<const std::uint8_t> dict);
    // Once run() has taken all the input given: the decoder stopped between
    // two blocks with no bit left over, so the next block starts on the byte
    // after the input.
    bool at_block_boundary() const;

private:
    struct State;
    explicit Inflater(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Where a stream may be cut for inflating its pieces apart: the offset just
// past the next `00 00 FF FF` (the lengths of an empty stored block, which a
// sync flush ends on a byte boundary) at or after `from`, or NO_CUT. Only a
// candidate: the same bytes can occur inside compressed data.
inline constexpr std::size_t NO_CUT = SIZE_MAX;
std::size_t next_cut(std::span<const std::uint8_t> data, std::size_t from);

// Largest window a block can refer back to: the dictionary a block is primed with.
inline constexpr std::size_t WINDOW_SIZE = 32768;

// The encoder of deflate_block, one per worker thread. Level 0 stores
// through zlib; other levels use libdeflate where it is built in (several
// times faster than zlib at the same level, a little larger output since it
// has no preset dictionary) and zlib elsewhere.
class BlockDeflater {
public:
    static std::expected<BlockDeflater, io::IoError> create(int level = LEVEL);
    BlockDeflater(BlockDeflater&&) noexcept;
    BlockDeflater& operator=(BlockDeflater&&) noexcept;
    ~BlockDeflater();

private:
    struct State;
    explicit BlockDeflater(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
    friend std::expected<void, io::IoError> deflate_block(BlockDeflater&, std::span<const std::uint8_t>,
                                                          std::span<const std::uint8_t>, bool,
                                                          bulk_memory::WipedBytes&);
};

// Compresses `in` as one block of a larger stream into `out` (replacing its
// content). `dict` is the up to 32 KiB that precede `in` in the stream
// (empty for the first block); the zlib encoder is primed with it, libdeflate
// has no use for it. A block that is not `last` ends with a sync flush on a
// byte boundary and no final bit, so the blocks of a stream, compressed
// apart, join into one raw DEFLATE stream; the last one ends the stream. A
// stream made of one block at level 6 is the same as compress_bytes gives.
std::expected<void, io::IoError> deflate_block(BlockDeflater& deflater, std::span<const std::uint8_t> dict,
                                               std::span<const std::uint8_t> in, bool last,
                                               bulk_memory::WipedBytes& out);

// Turns `stream`, a whole raw DEFLATE stream that inflates to `raw_len`
// bytes and nothing after it, into the first part of a longer one: the
// final bit of its last block is cleared, the padding bits after that block
// are zeroed, and an empty stored block (a sync flush) ends it on a byte
// boundary. An input that is not such a stream is an InvalidData error.
std::expected<void, io::IoError> continue_stream(bulk_memory::WipedBytes& stream, std::size_t raw_len);

// True when DEFLATE could not shrink `data` by more than about 1 %: bytes
// spread almost evenly (order-0 entropy of 7.9 bits or more, and 7 or more
// over the first 64 KiB alone) and hardly any repeated 4-byte sequence.
// Such a block (already compressed or encrypted content) is stored as it is
// rather than searched at level 6, which would end in stored blocks anyway.
// Short inputs are never judged so.
bool looks_incompressible(std::span<const std::uint8_t> data);

}  // namespace compress
