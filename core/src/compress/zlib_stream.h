// Internal to compress: what every build takes from zlib (the stream
// encoder, the blocks of level 0, the cut that continues a stream), shared
// with the zlib decoder and block encoder of the builds without ISA-L or
// libdeflate.
#pragma once

// zlib declares a global function named compress, which would clash with our namespace.
#define compress zlib_compress_unused
#include <zlib.h>
#undef compress

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "compress/compress.h"

namespace compress::zlib {

inline constexpr int RAW_WINDOW_BITS = -15;
inline constexpr int MEM_LEVEL = 8;

io::IoError io_error(int code, const char* msg);

// zlib counts in uInt; feed it at most that much per call.
inline uInt clamp_len(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX)); }

// Points the stream at as much of `in` and `out` as one call can take.
struct Window {
    uInt in_len;
    uInt out_len;
};
inline Window point(z_stream& zs, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const Window w{clamp_len(in.size()), clamp_len(out.size())};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = w.in_len;
    zs.next_out = out.data();
    zs.avail_out = w.out_len;
    return w;
}

// deflate_block through zlib's encoder: primed with `dict`, ended by a sync
// flush, or the stream's end when `last`.
std::expected<void, io::IoError> encode_block(Deflater& deflater, std::span<const std::uint8_t> dict,
                                              std::span<const std::uint8_t> in, bool last,
                                              bulk_memory::WipedBytes& out);

}  // namespace compress::zlib
