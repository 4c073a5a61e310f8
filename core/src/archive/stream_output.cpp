// The caller's side of the archive writer: the records in stream order.
#include "archive/stream_output.h"

#include "archive/record_layout.h"
#include "base/byte_layout.h"

namespace archive::detail {

std::expected<void, ArchiveError> StreamOutput::write_count() {
    // Written before any record, from the full record list.
    return put(byte_layout::encode_uint(static_cast<record_layout::Count>(records_.size())));
}

std::expected<void, ArchiveError> StreamOutput::write(const Slot& slot) {
    for (const Part& p : slot.parts)
        if (auto r = write(slot, p); !r) return r;
    return {};
}

std::expected<void, ArchiveError> StreamOutput::write(const Slot& slot, const Part& s) {
    if (s.again) {
        compare_again(s);
        return {};
    }
    // `ended_` holds the record whose last block is out, so its later planned parts are dropped,
    // as for a file planned as three blocks that ends short in the second.
    if (s.record == ended_) return {};  // planned past where the file ended
    const RecordEntry rec = records_[s.record];
    if (s.first)
        if (auto r = write_head(s, rec); !r) return r;
    // A folder's head is its whole record; a failed folder goes on so that its error is returned.
    if (rec.is_dir && !s.read_error) return {};

    // Input is counted before the errors are checked, so the limit is met in stream order.
    if (auto r = count_output(s.in_len); !r) return r;
    if (s.read_error) return std::unexpected(ArchiveError::io_at(records_.archive_path(s.error_record), *s.read_error));
    if (s.deflate_error) return std::unexpected(ArchiveError::io(*s.deflate_error));
    // Digests are pushed in block order, so block k of the record is at index k.
    if (s.recheck) digests_.push_back(s.digest);
    if (s.last) ended_ = s.record;
    if (auto r = write_payload(slot.compressed(s), s.last); !r) return r;
    if (s.changed) warnings_.push_back({records_.source_path(s.record), std::string(WARN_CHANGED)});
    return {};
}

void StreamOutput::compare_again(const Part& s) {
    // Example: a block at offset 2 MiB is matched against digest 2; a block past the packed ones
    // is ignored, and only the first difference warns.
    const std::size_t k = static_cast<std::size_t>(s.offset / BLOCK_SIZE);
    if (again_warned_ || k >= digests_.size()) return;
    if (!s.read_error && s.digest == digests_[k]) return;
    again_warned_ = true;
    warnings_.push_back({records_.source_path(s.record), std::string(WARN_CHANGED)});
}

std::expected<void, ArchiveError> StreamOutput::put(std::span<const std::uint8_t> bytes) {
    if (auto w = sink_.write(bytes); !w) return std::unexpected(ArchiveError::io(w.error()));
    return {};
}

std::expected<void, ArchiveError> StreamOutput::write_head(const Part& s, const RecordEntry& rec) {
    archive_path_ = records_.archive_path(s.record);
    if (auto r = put(byte_layout::encode_uint(static_cast<record_layout::PathLen>(archive_path_.size()))); !r) return r;
    if (auto r = put(std::span(reinterpret_cast<const std::uint8_t*>(archive_path_.data()), archive_path_.size())); !r)
        return r;
    record_layout::Fields fields;
    fields.folder = rec.is_dir ? 1 : 0;
    // A one-block payload is known now; a longer one is patched once it is out.
    const bool known = !rec.is_dir && s.last && !s.read_error && !s.deflate_error;
    if (known) fields.payload_len = s.out_len;
    // The patch position is taken before the fields are put, so it points at payload_len inside
    // them.
    length_at_ = known ? UINT64_MAX : sink_.position() + record_layout::PAYLOAD_LEN_AT;
    if (auto r = put(record_layout::encode(fields)); !r) return r;
    payload_ = 0;
    // Per-record state is reset for the record this head begins.
    digests_.clear();
    again_warned_ = false;
    return {};
}

std::expected<void, ArchiveError> StreamOutput::write_payload(std::span<const std::uint8_t> out, bool last) {
    payload_ += out.size();
    // The limit applies to compressed bytes and is checked before they are written.
    if (payload_ > limits_.max_entry_payload)
        return std::unexpected(
            ArchiveError::limit_exceeded(entry_payload_detail(archive_path_, payload_, limits_.max_entry_payload)));
    if (auto r = put(out); !r) return r;
    // The length is patched only after the last block, once the payload's total is known.
    if (last && length_at_ != UINT64_MAX) {
        if (auto w = sink_.patch(length_at_, byte_layout::encode_uint(payload_)); !w)
            return std::unexpected(ArchiveError::io(w.error()));
    }
    return {};
}

std::expected<void, ArchiveError> StreamOutput::count_output(std::size_t in_len) {
    total_output_ += in_len;
    if (total_output_ > limits_.max_total_output)
        return std::unexpected(
            ArchiveError::limit_exceeded(total_output_detail(limits_.max_total_output, archive_path_)));
    return {};
}

}  // namespace archive::detail
