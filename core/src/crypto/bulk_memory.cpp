#include "crypto/bulk_memory.h"

#include <new>
#include <utility>

#include "crypto.h"

namespace bulk_memory {

Buffer::Buffer(std::size_t bytes) : data_(allocate(bytes)), size_(bytes) {
    // An ordinary failure, unlike the broken invariants that are fatal: the
    // operation's guard turns it into an error value.
    if (bytes != 0 && !data_) throw std::bad_alloc();
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Buffer::~Buffer() { reset(); }

void Buffer::reset() {
    if (!data_) return;
    crypto::purge(span());
    release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace bulk_memory
