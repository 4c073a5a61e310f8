// Internal to the archive writer: what its threads hand each other, the
// blocks of the records' files and batches of small files, with their buffers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bulk_memory.h"
#include "file_info.h"
#include "folder.h"
#include "io_error.h"
#include "io_file.h"

namespace archive::detail {

// Files are cut into blocks of this size, read apart, compressed on the
// workers and joined into one DEFLATE stream; a file up to this size is one
// block, and its payload is exactly that of compressing it in one go.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
// Blocks planned at least this long are read by the reading thread.
constexpr std::uint64_t READ_AHEAD_FROM = std::uint64_t{256} << 10;
// The buffer of a slot that holds a small file (up to SMALL_BUFFER_SIZE - 1
// bytes planned).
constexpr std::size_t SMALL_BUFFER_SIZE = std::size_t{64} << 10;
// What a slot holds besides its block (a folder's slot, say), counted against it.
constexpr std::size_t SLOT_OVERHEAD = std::size_t{4} << 10;

// A batch of small files and folders shares one slot, so that the threads
// hand over a slot per batch rather than per file: at most this many records, the
// bytes they take (a file's size plus a byte) within one block, and the
// handles of at most BATCH_FOLDERS folders. A batch being filled goes out
// after BATCH_TIME, so that slow opens of folders never leave the workers
// idle long.
constexpr std::size_t BATCH_RECORDS = 256;
constexpr std::size_t BATCH_FOLDERS = 4;
constexpr auto BATCH_TIME = std::chrono::milliseconds(1);

// The buffer of one block, allocated when first needed: a page is touched only
// when read into, so a small file costs a few pages, not a megabyte of
// first-touch faults. It holds file content, so it is wiped when released.
class BlockBuffer {
public:
    // The first `n` bytes (at most BLOCK_SIZE) of SMALL_BUFFER_SIZE or BLOCK_SIZE.
    std::span<std::uint8_t> writable(std::size_t n) {
        if (bytes_.size() < n) {
            bytes_ = bulk_memory::Buffer();  // stays empty if the allocation throws
            bytes_ = bulk_memory::Buffer(n <= SMALL_BUFFER_SIZE ? SMALL_BUFFER_SIZE : BLOCK_SIZE);
        }
        return bytes_.span().first(n);
    }
    std::span<const std::uint8_t> first(std::size_t n) const { return bytes_.span().first(n); }

private:
    bulk_memory::Buffer bytes_;
};

// One block of one record, in stream order. A folder record is one part
// without data. The reader opens a file and plans its blocks from its size
// (a small file's one block from the size the walk saw, the file opened by
// the worker that reads it); each block is read at its offset (a large one by
// the reader, a small one by a worker), which finds out whether the file
// still ends where planned.
struct Part {
    std::size_t record = 0;
    bool first = false;  // the record's header goes before this block
    std::shared_ptr<io::File> file;
    // A small file not opened yet: the folder that holds it.
    std::shared_ptr<const fs_util::Folder> folder;
    fs_util::NodeInfo opened;  // the file's metadata when it was opened
    std::uint64_t offset = 0;
    std::uint64_t planned = 0;   // bytes the file's size called for in this block
    bool final_planned = false;  // the last block the file's size called for
    // The file's size read 0: its blocks are read on the reading thread, each
    // as far as the content goes, until one comes short.
    bool unsized = false;
    // The file changed too shortly before its reading for its times to show a
    // rewrite: it is read a second time after its last block and compared
    // with what was packed. `again`: this block is of that second reading.
    bool recheck = false;
    bool again = false;
    bool state_pending = false;             // read, and its file's state still to compare
    std::array<std::uint8_t, 32> digest{};  // of the block's content, when compared by digest
    bool read = false;                      // read on the reading thread already
    // Set when the block is read: the file's content ends in this block; and
    // the file is not as it was when opened.
    bool last = false;
    bool changed = false;
    std::size_t in_len = 0;
    std::size_t out_at = 0;  // where its compressed bytes lie in the slot's `out`
    std::size_t out_len = 0;
    std::optional<io::IoError> read_error;
    std::size_t error_record = 0;  // the record `read_error` names
    std::optional<io::IoError> deflate_error;
};

// What the threads hand over: one block, or a batch of small files and
// folders. A batch's files are read in turn into `in`, each compressed before
// the next is read, and their compressed bytes follow each other in `out`.
struct Slot {
    std::vector<Part> parts;
    BlockBuffer in;
    bool large = false;  // `in` and `out` are lent by the LargeBuffers
    bulk_memory::WipedBytes out;

    std::span<const std::uint8_t> content(const Part& p) const { return in.first(p.in_len); }
    std::span<const std::uint8_t> compressed(const Part& p) const {
        return std::span(out).subspan(p.out_at, p.out_len);
    }
};

}  // namespace archive::detail
