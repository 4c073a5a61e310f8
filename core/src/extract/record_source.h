// Internal to the extractor: the record stream read in large blocks, and
// exact reads of its fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "archive.h"
#include "crypto/bulk_memory.h"
#include "base/byte_layout.h"
#include "io_streams.h"

namespace archive::detail {

// Reads the stream in large blocks: records are parsed from a few bytes at a
// time, and each read of a channel source is a hand-over between threads.
// A container chunk is taken in one or two reads, which frees its reader at
// once. The block holds plaintext, so it is wiped when released.
class BufferedSource final : public io::ByteSource {
public:
    explicit BufferedSource(io::ByteSource& inner) : inner_(inner), block_(BLOCK) {}

    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override;

private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    io::ByteSource& inner_;
    bulk_memory::Buffer block_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Fills `buf`; an end of stream before it is full is a corrupt archive.
std::expected<void, ArchiveError> read_exact(io::ByteSource& reader, std::span<std::uint8_t> buf);

template <typename T>
std::expected<T, ArchiveError> read_uint(io::ByteSource& reader) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (auto r = read_exact(reader, b); !r) return std::unexpected(r.error());
    return byte_layout::decode_uint<T>(b);
}

}  // namespace archive::detail
