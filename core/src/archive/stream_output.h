// Internal to the archive writer: the caller's side, the records written in
// stream order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "archive.h"
#include "archive/writer_slots.h"
#include "io_streams.h"

namespace archive::detail {

// The caller's side of the writer: the records' heads and blocks in stream
// order, the limits counted there as a sequential writer counts them, the
// uncompressed bytes of a block before its compressed ones.
class StreamOutput {
public:
    StreamOutput(const RecordList& records, io::PatchableSink& sink, const ExtractLimits& limits,
                 std::vector<ArchiveWarning>& warnings)
        : records_(records), sink_(sink), limits_(limits), warnings_(warnings) {}

    std::expected<void, ArchiveError> write_count();

    // The next slot in stream order.
    std::expected<void, ArchiveError> write(const Slot& slot);

private:
    std::expected<void, ArchiveError> write(const Slot& slot, const Part& s);

    // A block of the second reading against the same block as packed: the
    // first difference (or a block that cannot be read again) reports the
    // file as changed.
    void compare_again(const Part& s);

    std::expected<void, ArchiveError> put(std::span<const std::uint8_t> bytes);

    std::expected<void, ArchiveError> write_head(const Part& s, const RecordEntry& rec);

    std::expected<void, ArchiveError> write_payload(std::span<const std::uint8_t> out, bool last);

    std::expected<void, ArchiveError> count_output(std::size_t in_len);

    const RecordList& records_;
    io::PatchableSink& sink_;
    const ExtractLimits& limits_;
    std::vector<ArchiveWarning>& warnings_;
    std::uint64_t total_output_ = 0;
    std::uint64_t payload_ = 0;     // of the record being written
    std::uint64_t length_at_ = 0;   // where its payload length is patched; UINT64_MAX: written already
    std::string archive_path_;      // of the record being written
    std::size_t ended_ = SIZE_MAX;  // a record whose payload has ended: its later blocks are dropped
    // Of the record being written, when it is read a second time: its blocks'
    // digests as packed, and whether the second reading differed already.
    std::vector<std::array<std::uint8_t, 32>> digests_;
    bool again_warned_ = false;
};

}  // namespace archive::detail
