/*
 * Stream adapters over memory and files. VectorSink appends written bytes to a vector; when wiping
 * is on, it purges the old storage whenever it has to grow. SpanSource hands out the bytes of a
 * span and shrinks the span as it reads. BufferedFileReader puts a fixed buffer in front of
 * File::read_some and counts every byte it hands out in consumed_.
 */
#include "io_streams.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"

namespace io {

// With wiping on, growth is done by hand so the old allocation can be purged. The new vector
// reserves at least double the old capacity: size 6, capacity 8, writing 5 reserves max(11, 16) =
// 16. The old vector is resized to its full capacity before the purge, so its spare tail is wiped
// too.
std::expected<void, IoError> VectorSink::write(std::span<const std::uint8_t> data) {
    if (wipe_ && bytes.size() + data.size() > bytes.capacity()) {
        std::vector<std::uint8_t> bigger;
        bigger.reserve(std::max(bytes.size() + data.size(), bytes.capacity() * 2));
        bigger.assign(bytes.begin(), bytes.end());
        bytes.resize(bytes.capacity());
        crypto::purge(bytes);
        bytes.swap(bigger);
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
}

std::expected<void, IoError> VectorSink::patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Written as a subtraction so that offset + size cannot overflow; an offset equal to the size
    // with empty data passes.
    if (offset > bytes.size() || data.size() > bytes.size() - offset)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "correction hors des données écrites"));
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<std::size_t, IoError> SpanSource::read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), data_.size());
    if (n) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
}

BufferedFileReader::BufferedFileReader(File& file) : file_(file), buf_(CAPACITY) {}

std::expected<std::size_t, IoError> BufferedFileReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (pos_ == len_) {
        // Drained: big reads go straight to the file.
        if (out.size() >= buf_.size()) {
            auto n = file_.read_some(out);
            if (n) consumed_ += *n;
            return n;
        }
        auto n = file_.read_some(buf_);
        if (!n) return std::unexpected(n.error());
        pos_ = 0;
        len_ = *n;
        // End of file: pos_ and len_ are both 0, so the next call reads the file again.
        if (len_ == 0) return 0;
    }
    // A short count only means the buffer ran out; 0 is the only end-of-file signal.
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    consumed_ += n;
    return n;
}

}  // namespace io
