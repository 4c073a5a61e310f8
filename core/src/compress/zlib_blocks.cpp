// The block encoder where libdeflate is not built in: zlib at every level.
#include <optional>

#include "compress/zlib_stream.h"

namespace compress {

// State holds only a zlib Deflater, at every level. create fills it before the BlockDeflater
// exists, so deflate_block dereferences it without a check.
struct BlockDeflater::State {
    std::optional<Deflater> zlib;
};

BlockDeflater::BlockDeflater(std::unique_ptr<State> s) : s_(std::move(s)) {}
BlockDeflater::BlockDeflater(BlockDeflater&&) noexcept = default;
BlockDeflater& BlockDeflater::operator=(BlockDeflater&&) noexcept = default;
BlockDeflater::~BlockDeflater() = default;

// Any level goes straight to Deflater::create, and its error is passed through unchanged. A
// BlockDeflater is built only once the encoder exists.
std::expected<BlockDeflater, io::IoError> BlockDeflater::create(int level) {
    auto s = std::make_unique<State>();
    auto d = Deflater::create(level);
    if (!d) return std::unexpected(d.error());
    s->zlib.emplace(std::move(*d));
    return BlockDeflater(std::move(s));
}

std::expected<void, io::IoError> deflate_block(BlockDeflater& deflater, std::span<const std::uint8_t> dict,
                                               std::span<const std::uint8_t> in, bool last,
                                               bulk_memory::WipedBytes& out) {
    return zlib::encode_block(*deflater.s_->zlib, dict, in, last, out);
}

}  // namespace compress
