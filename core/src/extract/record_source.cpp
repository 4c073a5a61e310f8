/*
 * Serves small reads of the record stream from one large block that is refilled from the inner
 * source only once drained, and fills fixed-size fields by repeated reads, mapping an early end of
 * stream to a corrupt archive and any other read failure to an I/O error.
 */
#include "extract/record_source.h"

#include <algorithm>
#include <cstring>

namespace archive::detail {

std::expected<std::size_t, io::IoError> BufferedSource::read(std::span<std::uint8_t> buf) {
    if (pos_ == end_) {
        // A large read skips the block: nothing would be gained by a copy.
        if (buf.size() >= BLOCK) return inner_.read(buf);
        auto n = inner_.read(block_.span());
        if (!n) return n;
        pos_ = 0;
        end_ = *n;
        // The inner source is at its end: pos_ and end_ stay equal, so the next call asks it
        // again.
        if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), block_.span().data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<void, ArchiveError> read_exact(io::ByteSource& reader, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = reader.read(buf.subspan(got));
        if (!n) {
            // An interrupted read is retried and counts as no progress.
            if (n.error().kind == io::IoErrorKind::Interrupted) continue;
            return std::unexpected(ArchiveError::io(n.error()));
        }
        if (*n == 0) return std::unexpected(ArchiveError::corrupt());
        got += *n;
    }
    return {};
}

}  // namespace archive::detail
