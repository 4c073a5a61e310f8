// zlib's part in every build: the stream encoder, the blocks it encodes
// (level 0 everywhere, every level without libdeflate), and the cut that
// turns a whole stream into the start of a longer one.
#include "compress/zlib_stream.h"

#include <string>

namespace compress {

io::IoError zlib::io_error(int code, const char* msg) {
    const auto kind = code == Z_MEM_ERROR ? io::IoErrorKind::OutOfMemory : io::IoErrorKind::Other;
    std::string text = "erreur zlib ";
    text += std::to_string(code);
    if (msg) {
        text += " : ";
        text += msg;
    }
    return io::IoError::custom(kind, std::move(text));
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
    int rc = deflateInit2(&s->zs, level, Z_DEFLATED, zlib::RAW_WINDOW_BITS, zlib::MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        // deflateEnd on a failed init is harmless (state is null).
        return std::unexpected(zlib::io_error(rc, s->zs.msg));
    }
    return Deflater(std::move(s));
}

std::expected<Step, io::IoError> Deflater::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                               Flush flush) {
    z_stream& zs = s_->zs;
    const auto [in_len, out_len] = zlib::point(zs, in, out);
    // A partial feed (input longer than uInt) must not finish the stream early.
    int mode = Z_NO_FLUSH;
    if (in_len == in.size())
        mode = flush == Flush::Finish ? Z_FINISH : flush == Flush::Sync ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    int rc = deflate(&zs, mode);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::unexpected(zlib::io_error(rc, zs.msg));
    Step st;
    st.consumed = in_len - zs.avail_in;
    st.produced = out_len - zs.avail_out;
    st.stream_end = rc == Z_STREAM_END;
    return st;
}

std::expected<void, io::IoError> Deflater::set_dictionary(std::span<const std::uint8_t> dict) {
    int rc = deflateSetDictionary(&s_->zs, dict.data(), zlib::clamp_len(dict.size()));
    if (rc != Z_OK) return std::unexpected(zlib::io_error(rc, s_->zs.msg));
    return {};
}

std::expected<void, io::IoError> Deflater::reset() {
    int rc = deflateReset(&s_->zs);
    if (rc != Z_OK) return std::unexpected(zlib::io_error(rc, s_->zs.msg));
    return {};
}

// ---- blocks ----

std::expected<void, io::IoError> zlib::encode_block(Deflater& deflater, std::span<const std::uint8_t> dict,
                                                    std::span<const std::uint8_t> in, bool last,
                                                    bulk_memory::WipedBytes& out) {
    if (auto r = deflater.reset(); !r) return r;
    if (!dict.empty()) {
        if (dict.size() > WINDOW_SIZE) dict = dict.last(WINDOW_SIZE);
        if (auto r = deflater.set_dictionary(dict); !r) return r;
    }
    // Room for the worst case in one call; grown only if zlib ever needs more.
    out.resize(deflateBound(nullptr, zlib::clamp_len(in.size())) + 64);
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

// zlib's inflate, asked to stop at each block boundary, says there how many
// bits of the last byte it took are still unread, and whether the block just
// ended was the final one: enough to find the bit that starts the final
// block and the padding after it, without decoding anything twice.
std::expected<void, io::IoError> continue_stream(bulk_memory::WipedBytes& stream, std::size_t raw_len) {
    const auto invalid = [] {
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, "flux DEFLATE de bloc invalide"));
    };
    z_stream zs{};
    if (int rc = inflateInit2(&zs, zlib::RAW_WINDOW_BITS); rc != Z_OK)
        return std::unexpected(zlib::io_error(rc, zs.msg));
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
        const auto [in_len, out_len] = zlib::point(zs, rest, junk);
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

}  // namespace compress
