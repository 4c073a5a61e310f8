// The block encoder of the builds with libdeflate (Linux): libdeflate at
// levels above 0, several times faster than zlib at the same level (a little
// larger output since it has no preset dictionary); level 0 stores through
// zlib.
#include <libdeflate.h>

#include <optional>

#include "compress/zlib_stream.h"

namespace compress {

struct BlockDeflater::State {
    std::optional<Deflater> zlib;  // level 0
    libdeflate_compressor* fast = nullptr;
    ~State() {
        if (fast) libdeflate_free_compressor(fast);
    }
};

BlockDeflater::BlockDeflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
BlockDeflater::BlockDeflater(BlockDeflater&&) noexcept = default;
BlockDeflater& BlockDeflater::operator=(BlockDeflater&&) noexcept = default;
BlockDeflater::~BlockDeflater() = default;

std::expected<BlockDeflater, io::IoError> BlockDeflater::create(int level) {
    auto s = std::make_unique<State>();
    if (level > 0) {
        s->fast = libdeflate_alloc_compressor(level);
        if (!s->fast)
            return std::unexpected(
                io::IoError::custom(io::IoErrorKind::OutOfMemory, "mémoire insuffisante pour le codeur DEFLATE"));
        return BlockDeflater(std::move(s));
    }
    auto d = Deflater::create(level);
    if (!d) return std::unexpected(d.error());
    s->zlib.emplace(std::move(*d));
    return BlockDeflater(std::move(s));
}

std::expected<void, io::IoError> deflate_block(BlockDeflater& deflater, std::span<const std::uint8_t> dict,
                                               std::span<const std::uint8_t> in, bool last,
                                               bulk_memory::WipedBytes& out) {
    BlockDeflater::State& s = *deflater.s_;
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
    return zlib::encode_block(*s.zlib, dict, in, last, out);
}

}  // namespace compress
