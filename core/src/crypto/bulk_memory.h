// Page-backed memory for large working buffers (the key derivation's matrix,
// the chunk slots). On Linux the mapping asks for transparent huge pages: a
// first touch then faults once per 2 MiB instead of once per 4 KiB, which is
// most of the set-up time of an operation on machines with slow page faults.
// The pages are left out of core dumps: they hold keys' work and plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto.h"

namespace bulk_memory {

// Zero-filled memory of `bytes` bytes, or nullptr when none is available.
std::uint8_t* allocate(std::size_t bytes);
// Returns memory from `allocate` with the same size. Does not wipe.
void release(std::uint8_t* memory, std::size_t bytes);
// Keeps pages from `allocate` in RAM (never swapped); false when the system
// refuses, for instance over the locked-memory limit.
bool lock(std::uint8_t* memory, std::size_t bytes);
void unlock(std::uint8_t* memory, std::size_t bytes);

// Owns one allocation and wipes it before releasing it.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t bytes);  // throws std::bad_alloc when memory is exhausted
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    std::span<std::uint8_t> span() const { return {data_, size_}; }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void reset();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Heap storage for the smaller buffers of plaintext (raw or compressed) that
// grow and shrink: wiped before the heap takes it back, so no freed block
// keeps file content.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        crypto::purge(std::span(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace bulk_memory
