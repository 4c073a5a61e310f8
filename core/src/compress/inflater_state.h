// Internal to compress: the decoder behind an Inflater. The build compiles
// one backend, which defines Decoder and Inflater::create(): ISA-L's
// (isal_inflate.cpp) or zlib's (zlib_inflate.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "compress/compress.h"

namespace compress {

struct Inflater::State {
    struct Decoder;

    bool done = false;  // set by step() at the stream's end

    virtual ~State() = default;
    // A new stream, tables kept.
    virtual std::expected<void, DecompressError> restart() = 0;
    // One call of the decoder.
    virtual std::expected<Step, DecompressError> step(std::span<const std::uint8_t> in,
                                                      std::span<std::uint8_t> out) = 0;
    virtual std::expected<void, DecompressError> prime(std::span<const std::uint8_t> dict) = 0;
    virtual bool between_blocks() const = 0;
};

}  // namespace compress
