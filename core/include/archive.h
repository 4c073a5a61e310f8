// The archive record stream: a 4-byte count followed by that many records
// (path, folder flag, mode, payload length, raw DEFLATE payload), all integers
// big-endian. build_archive packs files and folders into it; extract.h
// recreates them under a root, trusting nothing. What both sides share is
// here: the errors, the warnings and the limits.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_info.h"
#include "folder.h"
#include "io_error.h"
#include "io_streams.h"

namespace archive {

inline constexpr std::uint32_t RECORD_MODE = 0x000001A4;
inline constexpr std::size_t MAX_PATH_BYTES = 65535;
inline constexpr std::size_t IO_STEP = 65536;

// Warning texts.
inline constexpr std::string_view WARN_INACCESSIBLE_PREFIX = "inaccessible : ";
inline constexpr std::string_view WARN_SYMLINK = "lien symbolique ignoré (non suivi)";
inline constexpr std::string_view WARN_BAD_NAME = "nom de fichier non-UTF8, ignoré";
inline constexpr std::string_view WARN_SPECIAL = "élément spécial ignoré (ni fichier ni dossier)";
inline constexpr std::string_view WARN_TEMPORARY = "élément temporaire de Corvane ignoré";
// Packed, but its size or times when its last block was read were not those
// seen when it was opened: what the archive holds may be neither state.
inline constexpr std::string_view WARN_CHANGED = "modifié pendant l'archivage";
// FAT's times, the coarsest of the volumes met, step by 2 seconds.
inline constexpr std::int64_t RECHECK_WINDOW_SECONDS = 2;

struct ArchiveWarning {
    std::filesystem::path path;
    std::string message;
    bool operator==(const ArchiveWarning&) const = default;
};

struct ArchiveSummary {
    std::uint32_t entry_count = 0;
    std::vector<ArchiveWarning> warnings;
};

class ArchiveError {
public:
    enum class Kind {
        Io,
        UnsafePath,
        PathTooLong,
        LimitExceeded,
        Corrupt,
        // Two inputs would share an archive path (also when equal but for letter case).
        DuplicatePath,
        // Every input was left out: there is nothing to pack.
        NothingToArchive,
        // An input is the destination file itself: packing it would replace it by its own container.
        DestinationIsInput,
        // Two different archive paths name one item of the destination volume
        // (one that folds letter case or normalises Unicode).
        PathCollision,
        // The destination is, or lies inside, an item named like the
        // engine's temporary items.
        DestinationInTemporary,
        // The destination of an encryption is a folder (or ends in ".", ".." or a separator).
        DestinationIsFolder,
        // A top-level entry cannot be moved into the existing destination: a
        // folder of that name is there, or a file where the entry is a folder.
        DestinationConflict,
    };

    static ArchiveError io(io::IoError e);
    // An I/O failure of one item (a file being read, a folder being listed),
    // named by its archive path.
    static ArchiveError io_at(std::string archive_path, io::IoError e);
    static ArchiveError unsafe_path(std::string path);
    static ArchiveError path_too_long(std::string path);
    static ArchiveError limit_exceeded(std::string detail);
    static ArchiveError corrupt();
    static ArchiveError duplicate_path(std::string path);
    static ArchiveError nothing_to_archive();
    static ArchiveError destination_is_input(std::string path);
    // The detail is the path of the item named like a temporary.
    static ArchiveError destination_in_temporary(std::string path);
    static ArchiveError destination_is_folder(std::string path);
    // The detail names both paths: "<earlier> et <later>".
    static ArchiveError path_collision(std::string_view earlier, std::string_view later);
    // The detail is the entry's name.
    static ArchiveError destination_conflict(std::string name);

    Kind kind() const { return kind_; }
    // The path text (both paths for a collision), the limit detail, or for Io
    // the archive path of the item it happened to; empty otherwise.
    const std::string& detail() const { return detail_; }
    // The I/O error behind Kind::Io; nullptr otherwise.
    const io::IoError* source() const { return kind_ == Kind::Io ? &io_ : nullptr; }

    std::string message() const;
    std::string_view debug_name() const;
    bool operator==(const ArchiveError&) const = default;

private:
    ArchiveError(Kind k, std::string detail, io::IoError e = {})
        : kind_(k), detail_(std::move(detail)), io_(std::move(e)) {}
    Kind kind_;
    std::string detail_;
    io::IoError io_;
};

struct ExtractLimits {
    std::uint32_t max_entries = 1'000'000;
    std::uint64_t max_entry_payload = 8'589'934'592ULL;
    std::uint64_t max_total_output = 107'374'182'400ULL;
};

// Every decryption extracts under these; the encryption refuses to build
// anything that would not pass them.
inline constexpr ExtractLimits DEFAULT_LIMITS{};

// The three limit details, shared by the writer and the extractor.
std::string entry_count_detail(std::uint64_t count, std::uint32_t max_entries);
std::string entry_payload_detail(std::string_view path, std::uint64_t payload, std::uint64_t max_payload);
std::string total_output_detail(std::uint64_t max_total, std::string_view path);

// ---- writer ----

// One future record as the writer reads it: collected by the walk, written
// once the walk is complete. A record holds its own name only and points at
// the folder record it lies in, so the list grows with the size of the tree,
// not with its depth.
struct RecordEntry {
    std::string_view name;  // last component of the archive path, UTF-8; lives as long as the list
    // What the walk saw; the writer reads only what it finds again.
    fs_util::FileId id;
    std::uint64_t size = 0;  // of a file, as the walk saw it
    // The folder record it lies in; for a top-level record, its input's index.
    std::size_t parent = 0;
    std::size_t path_bytes = 0;  // length of the whole archive path; 2^32 - 1 for any longer one
    bool top = false;
    bool is_dir = false;
};

class RecordList {
public:
    explicit RecordList(const std::vector<std::filesystem::path>& inputs) : inputs_(inputs) {}

    std::size_t add_top(std::size_t input, std::string_view name, const fs_util::FileId& id, bool is_dir,
                        std::uint64_t size = 0);
    std::size_t add_child(std::size_t folder, std::string_view name, const fs_util::FileId& id, bool is_dir,
                          std::uint64_t size = 0);

    std::size_t size() const { return entries_.size(); }
    RecordEntry operator[](std::size_t i) const;
    // Components joined by "/".
    std::string archive_path(std::size_t i) const;
    // The path as the caller passed it for a top-level record, its folder's
    // path joined with its name below it.
    std::filesystem::path source_path(std::size_t i) const;
    // The input path of a top-level record without trailing "/" or "/.".
    std::filesystem::path input_path(std::size_t i) const;

private:
    // 48 bytes a record, its name kept in pages of their own: a folder of
    // 600,000 files costs about 35 MB, and never twice that while growing.
    struct Stored {
        fs_util::FileId id;
        std::uint64_t size = 0;
        std::uint64_t name_at = 0;  // page index << 32 | offset in the page
        std::uint32_t parent = 0;
        std::uint32_t path_bytes = 0;  // saturates
        std::uint32_t name_len = 0;
        bool top = false;
        bool is_dir = false;
    };

    std::size_t add(Stored s, std::string_view name, std::uint64_t parent_bytes);
    std::string_view name_of(const Stored& s) const;

    const std::vector<std::filesystem::path>& inputs_;
    std::deque<Stored> entries_;
    std::vector<std::unique_ptr<char[]>> name_pages_;
    std::size_t page_used_ = 0;  // in the last page, of NAME_PAGE bytes
};

// The existing file the container will replace: its identity, and its own
// entry (the name it was given, in the folder that holds it).
struct DestinationEntry {
    fs_util::FileId id;
    // Unknown (a folder that cannot be opened): every name of the file counts as its own.
    std::optional<fs_util::FileId> folder;
    std::filesystem::path name;
    // Its header is a whole container's (format::looks_like_container).
    bool is_container = false;
    // A folder above `folder`: its identity, and the name it holds the next
    // one down by.
    struct Holder {
        fs_util::FileId id;
        std::filesystem::path below;
    };
    // The folders above `folder`, from its parent up. A volume may give each
    // spelling of a path an identity of its own (exFAT through FUSE): there
    // a folder met under another spelling is told by these names.
    std::vector<Holder> above;
};

// The folders above `folder` (its links resolved), as DestinationEntry::above
// lists them; it stops below the first one that cannot be read.
std::vector<DestinationEntry::Holder> folders_above(const std::filesystem::path& folder);

struct BuildOptions {
    // Refused before anything is written, so the extractor never refuses our own output.
    ExtractLimits limits = DEFAULT_LIMITS;
    // Only the destination's own entry is lost when the container replaces
    // it; another name of the same file keeps it and is packed. Chosen as an
    // input, that entry ends the walk with DestinationIsInput; met below an
    // input, it is left out without a word when it is a container already,
    // and ends the walk with DestinationIsInput otherwise. Its own entry is
    // the one of its name in its folder, whatever identity it shows: on a
    // volume that folds letter case, under any spelling of that name.
    std::optional<DestinationEntry> destination;
    // A file whose size reads 0 (a /proc or sysfs file, or one of some FUSE
    // volumes) is read to its end, up to this; past it the build ends with
    // an error naming it.
    std::uint64_t unsized_limit = std::uint64_t{64} << 20;
    // 1 MiB blocks in flight per worker (each holds about 2 MiB): the memory
    // the writer may take.
    unsigned blocks_per_worker = 4;
};

// What the walk found: the records to write, in order, and the items left
// out. The records refer to the input paths, which must outlive the plan.
struct ArchivePlan {
    RecordList records;
    std::vector<ArchiveWarning> warnings;
};

// Walks the inputs, and refuses there, before anything is written, what the
// format, the limits or the destination forbid.
std::expected<ArchivePlan, ArchiveError> plan_archive(const std::vector<std::filesystem::path>& paths,
                                                      const BuildOptions& options = {});

// Writes the stream of a plan. Each file is read up to its size when opened
// (to its end when that size is 0); one that changed meanwhile is packed as
// read and adds WARN_CHANGED. A file changed less than RECHECK_WINDOW_SECONDS
// before its reading started, whose times may not show a rewrite, is read a
// second time and compared with what was packed. The payload length of each
// file is patched into its record once the payload is out.
std::expected<ArchiveSummary, ArchiveError> write_archive(ArchivePlan plan, io::PatchableSink& sink,
                                                          const BuildOptions& options = {});

// plan_archive, then write_archive.
std::expected<ArchiveSummary, ArchiveError> build_archive(const std::vector<std::filesystem::path>& paths,
                                                          io::PatchableSink& sink, const BuildOptions& options = {});

// Adds the records and warnings of everything below the folder record
// `folder`, depth-first, each folder listed from its own handle.
std::expected<void, ArchiveError> walk_dir(RecordList& records, std::size_t folder,
                                           std::vector<ArchiveWarning>& warnings, const BuildOptions& options = {});

// Key under which two archive paths collide on a case-insensitive file system:
// the Unicode simple case folding of every code point, as Windows compares
// names (no normalisation, no foldings that change the length).
std::string case_fold_key(std::string_view utf8_path);

}  // namespace archive
