// The decoder of the builds with ISA-L (Linux): igzip inflates two to three
// times faster than zlib (the same on stored blocks).
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <new>

#include "compress/inflater_state.h"

namespace compress {

namespace {

// igzip keeps its output count in 32 bits and checks match distances against
// it. Held below the wrap (and far above any distance), the count stays a
// true bound however long the stream: a file is one stream, of any size.
constexpr std::uint32_t ISAL_OUTPUT_CAP = std::uint32_t{1} << 30;

std::uint32_t clamp_u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

struct Inflater::State::Decoder final : Inflater::State {
    inflate_state st{};

    Decoder() { isal_inflate_init(&st); }

    std::expected<void, DecompressError> restart() override {
        isal_inflate_reset(&st);
        return {};
    }

    std::expected<Step, DecompressError> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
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

    std::expected<void, DecompressError> prime(std::span<const std::uint8_t> dict) override {
        if (isal_inflate_set_dict(&st, const_cast<std::uint8_t*>(dict.data()), clamp_u32(dict.size())) !=
            ISAL_DECOMP_OK)
            return std::unexpected(DecompressError::malformed("dictionnaire refusé"));
        return {};
    }

    // Between blocks: a new header is due (or was begun with no byte of it
    // at hand), no bit is held, and no output waits in the decoder.
    bool between_blocks() const override {
        return (st.block_state == ISAL_BLOCK_NEW_HDR || st.block_state == ISAL_BLOCK_HDR) && st.read_in_length == 0 &&
               st.tmp_in_size == 0 && st.avail_in == 0 && st.tmp_out_processed == st.tmp_out_valid;
    }
};

std::expected<Inflater, DecompressError> Inflater::create() {
    std::unique_ptr<State> s(new (std::nothrow) State::Decoder);
    if (!s)
        return std::unexpected(DecompressError::io(
            io::IoError::custom(io::IoErrorKind::OutOfMemory, "mémoire insuffisante pour le décodeur DEFLATE")));
    return Inflater(std::move(s));
}

}  // namespace compress
