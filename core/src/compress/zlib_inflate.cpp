// The decoder where ISA-L is not built in: zlib's inflate.
#include "compress/inflater_state.h"
#include "compress/zlib_stream.h"

namespace compress {

struct Inflater::State::Decoder final : Inflater::State {
    z_stream zs{};

    ~Decoder() override { inflateEnd(&zs); }

    std::expected<void, DecompressError> restart() override {
        int rc = inflateReset(&zs);
        if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib::io_error(rc, zs.msg)));
        return {};
    }

    std::expected<Step, DecompressError> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
        const auto [in_len, out_len] = zlib::point(zs, in, out);
        int rc = inflate(&zs, Z_NO_FLUSH);
        switch (rc) {
            case Z_OK:
            case Z_BUF_ERROR:  // no progress possible with what was given: needs more input or room
                break;
            case Z_STREAM_END: done = true; break;
            case Z_MEM_ERROR: return std::unexpected(DecompressError::io(zlib::io_error(rc, zs.msg)));
            default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
                return std::unexpected(DecompressError::malformed(zs.msg ? zs.msg : "flux invalide"));
        }
        return Step{in_len - zs.avail_in, out_len - zs.avail_out, done};
    }

    std::expected<void, DecompressError> prime(std::span<const std::uint8_t> dict) override {
        int rc = inflateSetDictionary(&zs, dict.data(), zlib::clamp_len(dict.size()));
        if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib::io_error(rc, zs.msg)));
        return {};
    }

    // data_type: the unused bits of the last byte taken, plus 128 when the
    // decoder waits for a block header.
    bool between_blocks() const override { return zs.avail_in == 0 && (zs.data_type & 0xFF) == 128; }
};

std::expected<Inflater, DecompressError> Inflater::create() {
    auto s = std::make_unique<State::Decoder>();
    int rc = inflateInit2(&s->zs, zlib::RAW_WINDOW_BITS);
    if (rc != Z_OK) return std::unexpected(DecompressError::io(zlib::io_error(rc, s->zs.msg)));
    return Inflater(std::move(s));
}

}  // namespace compress
