// zlib declares a global function named compress, which would clash with our namespace.
#define compress zlib_compress_unused
#include <zlib.h>
#undef compress

#include "compress/compress.h"

// ISA-L is a Linux build dependency; elsewhere zlib inflates.
#if defined(CORVANE_HAVE_ISAL) && !defined(_WIN32)
#define CORVANE_ISAL_INFLATE 1
#include <isa-l/igzip_lib.h>
#endif

// libdeflate, like ISA-L, is a Linux build dependency; elsewhere zlib deflates.
#if defined(CORVANE_HAVE_LIBDEFLATE) && !defined(_WIN32)
#define CORVANE_LIBDEFLATE_DEFLATE 1
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

namespace compress {

namespace {

constexpr int RAW_WINDOW_BITS = -15;
constexpr int MEM_LEVEL = 8;

io::IoError zlib_io_error(int code, const char* msg) {
    const auto kind = code == Z_MEM_ERROR ? io::IoErrorKind::OutOfMemory : io::IoErrorKind::Other;
    std::string text = "erreur zlib ";
    text += std::to_string(code);
    if (msg) {
        text += " : ";
        text += msg;
    }
    return io::IoError::custom(kind, std::move(text));
}

// zlib counts in uInt; feed it at most that much per call.
uInt clamp_len(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX)); }

// Points the stream at as much of `in` and `out` as one call can take.
struct Window {
    uInt in_len;
    uInt out_len;
};
Window point(z_stream& zs, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const Window w{clamp_len(in.size()), clamp_len(out.size())};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = w.in_len;
    zs.next_out = out.data();
    zs.avail_out = w.out_len;
    return w;
}

}  // namespace

DecompressError DecompressError::malformed(std::string detail) {
    return DecompressError(Kind::Malformed, io::IoError::custom(io::IoErrorKind::InvalidData, std::move(detail)));
}

std::string DecompressError::message() const {
    switch (kind_) {
        case Kind::Io: return "erreur système : " + io_.display();
        case Kind::Malformed: return "flux DEFLATE invalide";
        case Kind::Truncated: return "flux DEFLATE tronqué (bloc final manquant)";
        case Kind::LimitExceeded:
            return "sortie décompressée dépasse la limite autorisée (décompression bombe suspectée)";
    }
    return {};
}

std::string_view DecompressError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::Malformed: return "Malformed";
        case Kind::Truncated: return "Truncated";
        case Kind::LimitExceeded: return "LimitExceeded";
    }
    return {};
}

// ---- Deflater ----

struct Deflater::State {
    z_stream zs{};
    ~State() { deflateEnd(&zs); }
};

Deflater::Deflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
Deflater::Deflater(Deflater&&) noexcept = default;
Deflater& Deflater::operator=(Deflater&&) noexcept = default;
Deflater::~Deflater() = default;

std::expected<Deflater, io::IoError> Deflater::create(int level) {
    auto s = std::make_unique<State>();
    int rc = deflateInit2(&s->zs, level, Z_DEFLATED, RAW_WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        // deflateEnd on a failed init is harmless (state is null).
        return std::unexpected(zlib_io_error(rc, s->zs.msg));
    }
    return Deflater(std::move(s));
}

std::expected<Step, io::IoError> Deflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                               Flush flush) {
    z_stream& zs = s_->zs;
    const auto [in_len, out_len] = point(zs, in, out);
    // A partial feed (input longer than uInt) must not finish the stream early.
    int mode = Z_NO_FLUSH;
    if (in_len == in.size())
        mode = flush == Flush::Finish ? Z_FINISH : flush == Flush::Sync ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    int rc = deflate(&zs, mode);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::unexpected(zlib_io_error(rc, zs.msg));
    Step st;
    st.consumed = in_len - zs.avail_in;
    st.produced = out_len - zs.avail_out;
    st.stream_end = rc == Z_STREAM_END;
    return st;
}

std::expected<void, io::IoError> Deflater::set_dictionary(std::span<const std::uint8_t> dict) {
    int rc = deflateSetDictionary(&s_->zs, dict.data(), clamp_len(dict.size()));
    if (rc != Z_OK) return std::unexpected(zlib_io_error(rc, s_->zs.msg));
    return {};
}

std::expected<void, io::IoError> Deflater::reset() {
    int rc = deflateReset(&s_->zs);
    if (rc != Z_OK) return std::unexpected(zlib_io_error(rc, s_->zs.msg));
    return {};
}

// ---- BlockDeflater ----

struct BlockDeflater::State {
    std::optional<Deflater> zlib;  // level 0, or any level without libdeflate
#ifdef CORVANE_LIBDEFLATE_DEFLATE
    libdeflate_compressor* fast = nullptr;
    ~State() {
        if (fast) libdeflate_free_compressor(fast);
    }
#endif
};

BlockDeflater::BlockDeflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
BlockDeflater::BlockDeflater(BlockDeflater&&) noexcept = default;
BlockDeflater& BlockDeflater::operator=(BlockDeflater&&) noexcept = default;
BlockDeflater::~BlockDeflater() = default;

std::expected<BlockDeflater, io::IoError> BlockDeflater::create(int level) {
    auto s = std::make_unique<State>();
#ifdef CORVANE_LIBDEFLATE_DEFLATE
    if (level > 0) {
        s->fast = libdeflate_alloc_compressor(level);
        if (!s->fast)
            return std::unexpected(
                io::IoError::custom(io::IoErrorKind::OutOfMemory, "mémoire insuffisante pour le codeur DEFLATE"));
        return BlockDeflater(std::move(s));
    }
#endif
    auto d = Deflater::create(level);
    if (!d) return std::unexpected(d.error());
    s->zlib.emplace(std::move(*d));
    return BlockDeflater(std::move(s));
}

namespace {

std::expected<void, io::IoError> zlib_block(Deflater& deflater, std::span<const std::uint8_t> dict,
                                            std::span<const std::uint8_t> in, bool last, bulk_memory::WipedBytes& out) {
    if (auto r = deflater.reset(); !r) return r;
    if (!dict.empty()) {
        if (dict.size() > WINDOW_SIZE) dict = dict.last(WINDOW_SIZE);
        if (auto r = deflater.set_dictionary(dict); !r) return r;
    }
    // Room for the worst case in one call; grown only if zlib ever needs more.
    out.resize(deflateBound(nullptr, clamp_len(in.size())) + 64);
    std::size_t produced = 0;
    const auto flush = last ? Deflater::Flush::Finish : Deflater::Flush::Sync;
    for (;;) {
        auto st = deflater.run(in, std::span(out).subspan(produced), flush);
        if (!st) return std::unexpected(st.error());
        in = in.subspan(st->consumed);
        produced += st->produced;
        // Done once the stream ended (last) or the flush left room unused (all out).
        if (last ? st->stream_end : (in.empty() && produced < out.size())) break;
        if (out.size() - produced < 64 || (st->produced == 0 && st->consumed == 0)) out.resize(out.size() * 2);
    }
    out.resize(produced);
    return {};
}

}  // namespace

std::expected<void, io::IoError> deflate_block(BlockDeflater& deflater, std::span<const std::uint8_t> dict,
                                               std::span<const std::uint8_t> in, bool last,
                                               bulk_memory::WipedBytes& out) {
    BlockDeflater::State& s = *deflater.s_;
#ifdef CORVANE_LIBDEFLATE_DEFLATE
    if (s.fast) {
        // libdeflate compresses a whole buffer into one stream that it ends
        // itself; a block that is not the last is turned into the start of one.
        out.resize(libdeflate_deflate_compress_bound(s.fast, in.size()));
        const std::size_t n = libdeflate_deflate_compress(s.fast, in.data(), in.size(), out.data(), out.size());
        if (n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "erreur libdeflate"));
        out.resize(n);
        if (last) return {};
        return continue_stream(out, in.size());
    }
#endif
    return zlib_block(*s.zlib, dict, in, last, out);
}

bool blocks_use_dictionary() { return false; }

// zlib's inflate, asked to stop at each block boundary, says there how many
// bits of the last byte it took are still unread, and whether the block just
// ended was the final one: enough to find the bit that starts the final
// block and the padding after it, without decoding anything twice.
std::expected<void, io::IoError> continue_stream(bulk_memory::WipedBytes& stream, std::size_t raw_len) {
    const auto invalid = [] {
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, "flux DEFLATE de bloc invalide"));
    };
    z_stream zs{};
    if (int rc = inflateInit2(&zs, RAW_WINDOW_BITS); rc != Z_OK) return std::unexpected(zlib_io_error(rc, zs.msg));
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    bulk_memory::WipedBytes junk(DECOMPRESS_STEP);
    std::span<const std::uint8_t> rest = stream;
    std::uint64_t produced = 0;
    std::uint64_t final_header = 0;  // bit offset of the block being decoded
    int padding = -1;                // unused bits after the final block
    for (;;) {
        const auto [in_len, out_len] = point(zs, rest, junk);
        const int rc = inflate(&zs, Z_BLOCK);
        rest = rest.subspan(in_len - zs.avail_in);
        produced += out_len - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return invalid();
        if (zs.data_type & 128) {
            const int unused = zs.data_type & 7;
            if (zs.data_type & 64)
                padding = unused;
            else
                final_header = (stream.size() - rest.size()) * std::uint64_t{8} - static_cast<unsigned>(unused);
        }
    }
    if (!rest.empty() || produced != raw_len || padding < 0) return invalid();
    stream[final_header / 8] &= static_cast<std::uint8_t>(~(1u << (final_header % 8)));
    stream.back() &= static_cast<std::uint8_t>(0xFF >> padding);
    // The empty stored block's three header bits (all zero) go into the
    // padding if they fit, then LEN 0 and NLEN 0xFFFF on the byte boundary.
    if (padding < 3) stream.push_back(0);
    stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
    return {};
}

namespace {

// Byte counts, and the order-0 entropy they give in bits per byte.
struct ByteCounts {
    std::array<std::uint32_t, 256> hist{};
    std::size_t total = 0;

    void add(std::span<const std::uint8_t> data) {
        for (std::uint8_t b : data) ++hist[b];
        total += data.size();
    }
    double entropy() const {
        double bits = 0;
        const double n = static_cast<double>(total);
        for (std::uint32_t c : hist) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / n;
            bits -= p * std::log2(p);
        }
        return bits;
    }
};

}  // namespace

bool looks_incompressible(std::span<const std::uint8_t> data) {
    constexpr std::size_t MIN_LEN = 65536;
    if (data.size() < MIN_LEN) return false;
    // Most blocks are text or code, and their first 64 KiB already shows it
    // (Huffman codes alone would save nearly 1 % of a 1 MiB block there), at
    // a sixteenth of the cost of counting the whole block.
    ByteCounts counts;
    counts.add(data.first(MIN_LEN));
    if (counts.entropy() < 7.0) return false;
    counts.add(data.subspan(MIN_LEN));
    if (counts.entropy() < 7.9) return false;
    // Repeated 4-byte sequences, found through a small table of the last
    // sequence seen per hash: what LZ77 matching could use.
    std::vector<std::uint32_t> table(1 << 14, 0);
    const std::size_t limit = data.size() / 256;
    std::size_t repeats = 0;
    for (std::size_t i = 0; i + 4 <= data.size(); ++i) {
        std::uint32_t v;
        std::memcpy(&v, data.data() + i, 4);
        const std::uint32_t h = (v * 2654435761u) >> 18;
        if (table[h] == v && v != 0) {
            if (++repeats > limit) return false;
        }
        table[h] = v;
    }
    return true;
}

// ---- Inflater ----

// Each back end's State sets itself up in create(), and offers restart()
// (a new stream, tables kept) and step() (one call of its decoder, which
// sets `done` at the stream's end).

// ISA-L's igzip inflates two to three times faster than zlib (the same on
// stored blocks); zlib stays the decoder where ISA-L is not built in.
#ifdef CORVANE_ISAL_INFLATE

namespace {

// igzip keeps its output count in 32 bits and checks match distances against
// it. Held below the wrap (and far above any distance), the count stays a
// true bound however long the stream: a file is one stream, of any size.
constexpr std::uint32_t ISAL_OUTPUT_CAP = std::uint32_t{1} << 30;

std::uint32_t clamp_u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

struct Inflater::State {
    inflate_state st{};
    bool done = false;

    State() { isal_inflate_init(&st); }

    std::expected<void, DecompressError> restart() {
        isal_inflate_reset(&st);
        return {};
    }

    std::expected<Step, DecompressError> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
        const std::uint32_t in_len = clamp_u32(in.size());
        const std::uint32_t out_len = clamp_u32(out.size());
        st.next_in = const_cast<std::uint8_t*>(in.data());
        st.avail_in = in_len;
        st.next_out = out.data();
        st.avail_out = out_len;
        const int rc = isal_inflate(&st);
        if (st.total_out > ISAL_OUTPUT_CAP) st.total_out = ISAL_OUTPUT_CAP;
        if (rc < 0) {
            const char* what = rc == ISAL_INVALID_BLOCK      ? "bloc invalide"
                               : rc == ISAL_INVALID_SYMBOL   ? "symbole invalide"
                               : rc == ISAL_INVALID_LOOKBACK ? "distance invalide"
                                                             : "flux invalide";
            return std::unexpected(DecompressError::malformed(what));
        }
        done = st.block_state == ISAL_BLOCK_FINISH;
        return Step{in_len - st.avail_in, out_len - st.avail_out, done};
    }

    std::expected<void, DecompressError> prime(std::span<const std::uint8_t> dict) {
        if (isal_inflate_set_dict(&st, const_cast<std::uint8_t*>(dict.data()), clamp_u32(dict.size())) !=
            ISAL_DECOMP_OK)
            return std::unexpected(DecompressError::malformed("dictionnaire refusé"));
        return {};
    }

    // Between blocks: a new header is due (or was begun with no byte of it
    // at hand), no bit is held, and no output waits in the decoder.
    bool between_blocks() const {
        return (st.block_state == ISAL_BLOCK_NEW_HDR || st.block_state == ISAL_BLOCK_HDR) && st.read_in_length == 0 &&
               st.tmp_in_size == 0 && st.avail_in == 0 && st.tmp_out_processed == st.tmp_out_valid;
    }
};

std::expected<Inflater, DecompressError> Inflater::create() {
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s)
        return std::unexpected(DecompressError::io(
            io::IoError::custom(io::IoErrorKind::OutOfMemory, "mémoire insuffisante pour le décodeur DEFLATE")));
    return Inflater(std::move(s));
}

#else

struct Inflater::State {
    z_stream zs{};
    bool done = false;

    ~State() { inflateEnd(&zs); }

    std::expected<void, DecompressError> restart() {
        int rc = inflateReset(&zs);
        if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib_io_error(rc, zs.msg)));
        return {};
    }

    std::expected<Step, DecompressError> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
        const auto [in_len, out_len] = point(zs, in, out);
        int rc = inflate(&zs, Z_NO_FLUSH);
        switch (rc) {
            case Z_OK:
            case Z_BUF_ERROR:  // no progress possible with what was given: needs more input or room
                break;
            case Z_STREAM_END: done = true; break;
            case Z_MEM_ERROR: return std::unexpected(DecompressError::io(zlib_io_error(rc, zs.msg)));
            default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
                return std::unexpected(DecompressError::malformed(zs.msg ? zs.msg : "flux invalide"));
        }
        return Step{in_len - zs.avail_in, out_len - zs.avail_out, done};
    }

    std::expected<void, DecompressError> prime(std::span<const std::uint8_t> dict) {
        int rc = inflateSetDictionary(&zs, dict.data(), clamp_len(dict.size()));
        if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib_io_error(rc, zs.msg)));
        return {};
    }

    // data_type: the unused bits of the last byte taken, plus 128 when the
    // decoder waits for a block header.
    bool between_blocks() const { return zs.avail_in == 0 && (zs.data_type & 0xFF) == 128; }
};

std::expected<Inflater, DecompressError> Inflater::create() {
    auto s = std::make_unique<State>();
    int rc = inflateInit2(&s->zs, RAW_WINDOW_BITS);
    if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib_io_error(rc, s->zs.msg)));
    return Inflater(std::move(s));
}

#endif

Inflater::Inflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

bool Inflater::finished() const { return s_->done; }

std::expected<void, DecompressError> Inflater::reset() {
    if (auto r = s_->restart(); !r) return r;
    s_->done = false;
    return {};
}

std::expected<void, DecompressError> Inflater::set_dictionary(std::span<const std::uint8_t> dict) {
    if (dict.size() > WINDOW_SIZE) dict = dict.last(WINDOW_SIZE);
    return s_->prime(dict);
}

bool Inflater::at_block_boundary() const { return !s_->done && s_->between_blocks(); }

std::size_t next_cut(std::span<const std::uint8_t> data, std::size_t from) {
    // Found by its first 0xFF, a byte compressed data holds once in 256 or so.
    const std::uint8_t* const base = data.data();
    for (std::size_t i = from + 2; i + 1 < data.size();) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(base + i, 0xFF, data.size() - 1 - i));
        if (!hit) break;
        const std::size_t k = static_cast<std::size_t>(hit - base);
        if (base[k + 1] == 0xFF && base[k - 1] == 0 && base[k - 2] == 0) return k + 2;
        i = k + 1;
    }
    return NO_CUT;
}

std::expected<Step, DecompressError> Inflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (s_->done) return Step{0, 0, true};
    return s_->step(in, out);
}

// ---- whole-buffer helpers ----

std::expected<std::vector<std::uint8_t>, io::IoError> compress_bytes(std::span<const std::uint8_t> data) {
    auto d = BlockDeflater::create(LEVEL);
    if (!d) return std::unexpected(d.error());
    bulk_memory::WipedBytes out;
    if (auto r = deflate_block(*d, {}, data, true, out); !r) return std::unexpected(r.error());
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes_capped(std::span<const std::uint8_t> data,
                                                                                  std::uint64_t cap) {
    auto inf = Inflater::create();
    if (!inf) return std::unexpected(inf.error());
    std::vector<std::uint8_t> result;
    std::vector<std::uint8_t> scratch(DECOMPRESS_STEP);
    std::size_t in_pos = 0;
    for (;;) {
        auto st = inf->run(data.subspan(in_pos), scratch);
        if (!st) return std::unexpected(st.error());
        in_pos += st->consumed;
        if (st->produced > 0) {
            if (result.size() + st->produced > cap) return std::unexpected(DecompressError::limit_exceeded());
            result.insert(result.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(st->produced));
        }
        if (st->stream_end) return result;
        // No output and no input taken: the input is used up before the final block.
        if (st->produced == 0 && st->consumed == 0) return std::unexpected(DecompressError::truncated());
    }
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes(std::span<const std::uint8_t> data) {
    return decompress_bytes_capped(data, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace compress
