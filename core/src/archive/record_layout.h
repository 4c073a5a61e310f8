// The archive stream: a count, then that many records, each its path's
// length, the path (UTF-8), the fields below and the payload. Every integer
// is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "archive.h"
#include "base/byte_layout.h"

namespace archive::record_layout {

using Count = std::uint32_t;
using PathLen = std::uint16_t;

// The fields after the path.
struct Fields {
    std::uint8_t folder = 0;           // 1 for a folder, 0 for a file; nothing else is valid
    std::uint32_t mode = RECORD_MODE;  // written, never read back
    std::uint64_t payload_len = 0;
    bool operator==(const Fields&) const = default;

    template <class F, class R>
    static constexpr void fields(F& f, R& r) {
        f.field(r.folder);
        f.field(r.mode);
        f.field(r.payload_len);
    }
};

inline constexpr std::size_t FIELDS_LEN = byte_layout::length_of<Fields, Fields>();
// Where payload_len lies in the fields: a long payload's length is patched
// there once the payload is out.
inline constexpr std::size_t PAYLOAD_LEN_AT = sizeof(Fields::folder) + sizeof(Fields::mode);

inline std::array<std::uint8_t, FIELDS_LEN> encode(const Fields& f) {
    return byte_layout::encode<Fields, FIELDS_LEN>(f);
}
inline Fields decode(std::span<const std::uint8_t, FIELDS_LEN> b) {
    Fields f;
    byte_layout::decode<Fields>(b, f);
    return f;
}

}  // namespace archive::record_layout
