// The reading thread's and the workers' side of the archive writer.
#include "archive/block_source.h"

#include <algorithm>
#include <string>

#include "archive/archive_seams.h"
#include "base/out_of_memory.h"
#include "crypto.h"
#include "path_text.h"

namespace archive::detail {

namespace {

// Only the size and the two times are compared, not the identity, so a rewrite that keeps the size
// within the clock's resolution looks unchanged here.
bool same_state(const fs_util::NodeInfo& a, const fs_util::NodeInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

// Stats the open handle rather than the path, so the file compared is the one being read; sets
// `changed` when size or either time differs from `opened`, and on a stat failure returns the
// error and leaves `changed` as it was.
std::expected<void, io::IoError> compare_state(Part& p) {
    auto now = fs_util::status_of(*p.file);
    if (!now) return std::unexpected(now.error());
    p.changed = !same_state(*now, p.opened);
    return {};
}

std::expected<void, io::IoError> read_block(Slot& slot, Part& p, std::uint64_t unsized_limit) {
    // A block of the second reading reads exactly `planned` bytes and takes its end from the plan;
    // its content is compared through digests, so no size or state check happens here.
    if (p.again) {
        auto got = p.file->read_full_at(p.offset, slot.in.writable(p.planned));
        if (!got) return std::unexpected(got.error());
        p.in_len = *got;
        p.last = p.final_planned;
        return {};
    }
    // An unsized file is read as far as the buffer goes: a small file's first.
    const std::size_t want = p.unsized         ? (slot.large ? BLOCK_SIZE : SMALL_BUFFER_SIZE)
                             : p.final_planned ? std::min<std::uint64_t>(BLOCK_SIZE, p.planned + 1)
                                               : BLOCK_SIZE;
    // Past the plan, a short read is the end (never for an unsized file: the
    // files that hide their size read short at every page).
    const std::size_t short_ends_after = p.final_planned && !p.unsized ? p.planned : SIZE_MAX;
    auto got = p.file->read_full_at(p.offset, slot.in.writable(want), short_ends_after);
    if (!got) return std::unexpected(got.error());
    // Example: a final planned block of 300 KiB asks for 300 KiB + 1; if 300 KiB + 1 comes back,
    // `in_len` is clipped to 300 KiB, `last` holds and `changed` is set below because the file
    // grew; 200 KiB back also ends it and marks it changed.
    p.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(*got, p.planned));
    p.last = p.unsized ? *got < want : p.final_planned || *got < p.planned;
    // Checked after the read, so the block that crosses the limit is read whole before the record
    // fails; the message gives the limit in MiB.
    if (p.unsized && p.offset + *got > unsized_limit)
        return std::unexpected(io::IoError::custom(
            io::IoErrorKind::InvalidData, "taille annoncée nulle, et contenu de plus de " +
                                              std::to_string(unsized_limit >> 20) + " Mio : fichier non archivé"));
    if (!p.last) return {};
    p.changed = !p.unsized && *got != p.planned;
    // An unsized file of one block (an empty one, say) is compared on a
    // worker, off the reading thread.
    p.state_pending = p.unsized && p.offset == 0;
    // A file found changed needs no stat; a pending one is stat'ed later in work_on.
    if (p.changed || p.state_pending) return {};
    return compare_state(p);
}

read_ahead::Produced BlockSource::produce(Slot& slot) {
    slot.parts.clear();
    slot.out.clear();
    // One slot per call: a batch whenever the planner offers one, else a single part, and End only
    // once the planner has no record left.
    if (planner_.batch_bytes()) return produce_batch(slot);
    Part& s = slot.parts.emplace_back();
    if (!planner_.next(s)) return read_ahead::Produced::End;
    if (s.file && LargeBuffers::needed(s)) large_.lend(slot);
    if (s.file && BlockPlanner::watched(s)) {
        auto file = s.file;
        read(slot, s);
        // The small buffer filled without ending the file: the same block is read again from its
        // offset into a lent block buffer, and the handle is restored because take_block may have
        // released it.
        if (s.unsized && !slot.large && !s.last && !s.read_error) {
            // More than a small file's buffer: read again with a block's.
            s.file = std::move(file);
            large_.lend(slot);
            read(slot, s);
        }
        planner_.after_read(s);
    } else if (s.file && s.planned >= READ_AHEAD_FROM) {
        read(slot, s);
    }
    // Ready bypasses the workers: a folder has nothing to compress, and a read error ends the
    // stream at this part.
    if (records_[s.record].is_dir || s.read_error) return read_ahead::Produced::Ready;
    return read_ahead::Produced::Work;
}

// Returns at the first part with an error, so the parts after it are never opened; StreamOutput
// stops writing at that part too.
void BlockSource::work(Slot& slot, unsigned w) {
    for (Part& p : slot.parts) {
        if (p.read_error) return;
        if (records_[p.record].is_dir) continue;
        if (p.folder) open_small(p);
        if (!p.read_error) work_on(slot, p, coders_[w], slot.parts.size() > 1);
        if (p.read_error || p.deflate_error) return;
    }
}

void BlockSource::release(Slot& slot) {
    slot.parts.clear();  // closes what an error left unread
    if (slot.large) large_.take_back(slot);
}

// Both buffers are counted at full size; for a small slot of one part that is 2 × 64 KiB + 4 KiB +
// sizeof(Part).
std::size_t BlockSource::cost(const Slot& s) {
    return 2 * (s.large ? BLOCK_SIZE : SMALL_BUFFER_SIZE) + SLOT_OVERHEAD + s.parts.size() * sizeof(Part);
}

read_ahead::Produced BlockSource::produce_batch(Slot& slot) {
    // A batch's files share up to BLOCK_SIZE bytes, so its slot takes block buffers.
    large_.lend(slot);
    const auto until = std::chrono::steady_clock::now() + BATCH_TIME;
    std::size_t used = 0;
    std::size_t folders = 0;
    const fs_util::Folder* last_folder = nullptr;
    bool files = false;
    while (slot.parts.size() < BATCH_RECORDS) {
        const auto bytes = planner_.batch_bytes();
        if (!bytes || used + *bytes > BLOCK_SIZE) break;
        Part& p = slot.parts.emplace_back();
        used += *bytes;
        planner_.next_in_batch(p);
        // The failing part stays in the batch so that its error is reported there.
        if (p.read_error) break;
        if (p.folder) {
            files = true;
            // Folders are counted on each change from the previous part's folder; the batch closes
            // on reaching BATCH_FOLDERS.
            if (p.folder.get() != last_folder) {
                last_folder = p.folder.get();
                if (++folders == BATCH_FOLDERS) break;
            }
        }
        // The clock is read every 16 parts rather than every part.
        if (slot.parts.size() % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    // Work only when some part has a file to open; a batch of folders alone needs no worker.
    return files ? read_ahead::Produced::Work : read_ahead::Produced::Ready;
}

void BlockSource::open_small(Part& p) const {
    const RecordEntry rec = records_[p.record];
    const std::int64_t started = fs_util::time_now();
    fs_util::NodeInfo st;
    auto f = p.folder->open_file(path_text::path_from_utf8(rec.name), &st);
    p.folder.reset();
    std::optional<Failure> failed;
    // A link or a change of kind gives a failure without an I/O error, as an identity mismatch
    // does.
    if (!f)
        failed =
            failure(fs_util::is_link_or_kind_change(f.error()) ? std::nullopt : std::optional(f.error()), p.record);
    else if (st.id != rec.id)
        failed = failure(std::nullopt, p.record);
    if (failed) {
        p.in_len = 0;
        p.last = true;
        p.read_error = std::move(failed->error);
        p.error_record = failed->record;
        return;
    }
    if (seams::after_file_open) seams::after_file_open(records_.source_path(p.record));
    p.opened = st;
    p.recheck = recent(st, started);
    // A file that shrank is planned to its size now; one that grew keeps the walk's size, and its
    // extra byte shows the growth.
    p.planned = std::min(p.planned, st.size);
    p.file = std::make_shared<io::File>(std::move(*f));
}

void BlockSource::work_on(Slot& slot, Part& p, BlockCoders& coders, bool appended) {
    if (!p.read) read(slot, p);
    if (p.read_error) return;
    // The state comparison runs before the recheck, and the handle is kept until both are done.
    if (p.state_pending) {
        p.state_pending = false;
        if (auto r = guarded([&] { return compare_state(p); }); !r) {
            p.read_error = std::move(r.error());
            p.error_record = p.record;
            return;
        }
        if (!p.recheck) p.file.reset();
    }
    if (p.recheck) {
        if (auto r = guarded([&] { return recheck(slot, p, coders.spare); }); !r) p.read_error = std::move(r.error());
        p.file.reset();
        // A block of the second reading is only digested, and a failed recheck is not compressed.
        if (p.again || p.read_error) return;
    }
    // A part of a batch is compressed into `scratch` first, then appended, so that its `out_at`
    // and `out_len` bound only its own bytes.
    auto& into = appended ? coders.scratch : slot.out;
    if (auto r = guarded([&] { return coders.compress(slot.content(p), p.last, into); }); !r) {
        p.deflate_error = std::move(r.error());
        return;
    }
    if (!appended) {
        p.out_len = slot.out.size();
        return;
    }
    // The append can run out of memory, hence the guard.
    if (auto r = guarded([&]() -> std::expected<void, io::IoError> {
            p.out_at = slot.out.size();
            slot.out.insert(slot.out.end(), into.begin(), into.end());
            p.out_len = into.size();
            return {};
        });
        !r)
        p.deflate_error = std::move(r.error());
}

void BlockSource::read(Slot& slot, Part& p) {
    take_block(p, [&] { return guarded([&] { return read_block(slot, p, unsized_limit_); }); });
    // The seam is not called for a block of the second reading.
    if (seams::after_block_read && !p.again) seams::after_block_read(records_.source_path(p.record));
}

std::expected<void, io::IoError> BlockSource::recheck(const Slot& slot, Part& p, BlockBuffer& spare) {
    const auto content = slot.content(p);
    // A longer file, or a block of the second reading, is only digested here; StreamOutput keeps
    // the first reading's digests and compare_again matches the second's against them.
    if (p.again || !(p.first && p.last)) {
        const std::span<const std::uint8_t> parts[] = {content};
        p.digest = crypto::sha256(parts);
        return {};
    }
    if (p.changed) return {};
    // Unreadable now: what was packed cannot be vouched for.
    auto got = p.file->read_full_at(0, spare.writable(p.in_len));
    p.changed = !got || *got != p.in_len || !std::ranges::equal(spare.first(p.in_len), content);
    return {};
}

}  // namespace archive::detail
