// Page-backed memory for large working buffers (the key derivation's matrix,
// the chunk slots). On Linux the mapping asks for transparent huge pages: a
// first touch then faults once per 2 MiB instead of once per 4 KiB, which is
// most of the set-up time of an operation on machines with slow page faults.
// The pages are left out of core dumps: they hold keys' work and plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace bulk_memory
