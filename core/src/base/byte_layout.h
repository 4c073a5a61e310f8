// Fixed layouts of big-endian fields. A layout is written once, as a type
// whose static function template names the fields in order to a visitor:
//
//     struct Layout {
//         template <class F, class T>
//         static constexpr void fields(F& f, T& t) { f.field(t.size); f.field(t.salt); }
//     };
//
// and the visitors below turn that one list into its length, its bytes, or
// the value they hold. A field is an unsigned integer (its width is its size)
// or a byte array; `constant` is a field with one allowed value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "base/big_endian.h"

namespace byte_layout {

// Counts the bytes of a layout.
class Measure {
public:
    template <class T>
    constexpr void field(const T&) {
        length += sizeof(T);
    }
    template <class T>
    constexpr void constant(const T&) {
        length += sizeof(T);
    }
    std::size_t length = 0;
};

template <class Layout, class T>
constexpr std::size_t length_of() {
    Measure m;
    T value{};
    Layout::fields(m, value);
    return m.length;
}

// Writes the fields in order from the start of `out`.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : at_(out.data()) {}

    template <class T>
    requires std::is_unsigned_v<T>
    void field(T v) {
        big_endian::put(at_, v, sizeof(T));
        at_ += sizeof(T);
    }
    template <std::size_t N>
    void field(const std::array<std::uint8_t, N>& bytes) {
        std::memcpy(at_, bytes.data(), N);
        at_ += N;
    }
    template <class T>
    void constant(const T& v) {
        field(v);
    }

private:
    std::uint8_t* at_;
};

// Reads the fields in order from the start of `in`; matched() tells whether
// every constant held its value.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : at_(in.data()) {}

    template <class T>
    requires std::is_unsigned_v<T>
    void field(T& v) {
        v = static_cast<T>(big_endian::get(at_, sizeof(T)));
        at_ += sizeof(T);
    }
    template <std::size_t N>
    void field(std::array<std::uint8_t, N>& bytes) {
        std::memcpy(bytes.data(), at_, N);
        at_ += N;
    }
    template <class T>
    void constant(const T& expected) {
        T v{};
        field(v);
        matched_ = matched_ && v == expected;
    }
    bool matched() const { return matched_; }

private:
    const std::uint8_t* at_;
    bool matched_ = true;
};

template <class Layout, std::size_t N, class T>
std::array<std::uint8_t, N> encode(const T& value) {
    static_assert(length_of<Layout, T>() == N);
    std::array<std::uint8_t, N> out{};
    Writer w(out);
    Layout::fields(w, value);
    return out;
}

// False when a constant does not hold its value (`value` is filled anyway).
template <class Layout, std::size_t N, class T>
bool decode(std::span<const std::uint8_t, N> in, T& value) {
    static_assert(length_of<Layout, T>() == N);
    Reader r(in);
    Layout::fields(r, value);
    return r.matched();
}

// One unsigned field on its own.
template <class T>
requires std::is_unsigned_v<T> std::array<std::uint8_t, sizeof(T)> encode_uint(T v) {
    std::array<std::uint8_t, sizeof(T)> out{};
    big_endian::put(out.data(), v, sizeof(T));
    return out;
}
template <class T>
requires std::is_unsigned_v<T> T decode_uint(std::span<const std::uint8_t, sizeof(T)> in) {
    return static_cast<T>(big_endian::get(in.data(), sizeof(T)));
}

}  // namespace byte_layout
