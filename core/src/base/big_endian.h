// Big-endian integers of 1 to 8 bytes, the byte order of every field the
// engine writes to disk.
#pragma once

#include <cstdint>
#include <vector>

namespace big_endian {

inline void put(std::uint8_t* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

inline void append(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(width));
    put(out.data() + at, v, width);
}

inline std::uint64_t get(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace big_endian
