// The walk of the inputs: the list of records to write, the items left out,
// and every refusal that must come before a byte is written.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive/archive_seams.h"
#include "archive/folder_chain.h"
#include "base/engine_threads.h"
#include "base/out_of_memory.h"
#include "utf8.h"
#include "path_text.h"
#include "temporary_names.h"

namespace archive {

namespace fs = std::filesystem;
using namespace detail;

seams::Hook seams::before_folder_open;
seams::Hook seams::after_file_open;
seams::Hook seams::after_block_read;

// ---- record list ----

namespace {

// A name longer than this gets a page of its own length.
constexpr std::size_t NAME_PAGE = std::size_t{64} << 10;

}  // namespace

std::size_t RecordList::add(Stored s, std::string_view name, std::uint64_t parent_bytes) {
    // Record indexes fit in 32 bits: far more records than memory could hold.
    if (entries_.size() >= UINT32_MAX) throw std::bad_alloc();
    if (name_pages_.empty() || name.size() > NAME_PAGE - page_used_) {
        name_pages_.push_back(std::make_unique_for_overwrite<char[]>(std::max(NAME_PAGE, name.size())));
        page_used_ = 0;
    }
    std::copy(name.begin(), name.end(), name_pages_.back().get() + page_used_);
    s.name_at = (std::uint64_t{name_pages_.size() - 1} << 32) | page_used_;
    s.name_len = static_cast<std::uint32_t>(name.size());
    page_used_ += name.size();
    s.path_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(parent_bytes + name.size(), UINT32_MAX));
    entries_.push_back(s);
    return entries_.size() - 1;
}

std::string_view RecordList::name_of(const Stored& s) const {
    return {name_pages_[s.name_at >> 32].get() + (s.name_at & 0xFFFFFFFFu), s.name_len};
}

RecordEntry RecordList::operator[](std::size_t i) const {
    const Stored& s = entries_[i];
    return {name_of(s), s.id, s.size, s.parent, s.path_bytes, s.top, s.is_dir};
}

std::size_t RecordList::add_top(std::size_t input, std::string_view name, const fs_util::FileId& id, bool is_dir,
                                std::uint64_t size) {
    return add({id, size, 0, static_cast<std::uint32_t>(input), 0, 0, true, is_dir}, name, 0);
}

std::size_t RecordList::add_child(std::size_t folder, std::string_view name, const fs_util::FileId& id, bool is_dir,
                                  std::uint64_t size) {
    return add({id, size, 0, static_cast<std::uint32_t>(folder), 0, 0, false, is_dir}, name,
               std::uint64_t{entries_[folder].path_bytes} + 1);
}

std::string RecordList::archive_path(std::size_t i) const {
    std::string out(entries_[i].path_bytes, '/');
    std::size_t end = out.size();
    for (;;) {
        const Stored& e = entries_[i];
        const std::string_view name = name_of(e);
        end -= name.size();
        out.replace(end, name.size(), name);
        if (e.top) return out;
        --end;  // the separator, already there
        i = e.parent;
    }
}

fs::path RecordList::source_path(std::size_t i) const {
    std::vector<std::size_t> chain;
    for (; !entries_[i].top; i = entries_[i].parent) chain.push_back(i);
    fs::path p = inputs_[entries_[i].parent];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p /= path_text::path_from_utf8(name_of(entries_[*it]));
    return p;
}

fs::path RecordList::input_path(std::size_t i) const {
    return path_text::strip_trailing_dots(inputs_[entries_[i].parent]);
}

// ---- walk ----

namespace {

bool lists_name(const std::vector<fs_util::DirEntry>& entries, const fs::path& name) {
    return std::ranges::any_of(entries, [&](const fs_util::DirEntry& e) { return e.name.native() == name.native(); });
}

// The folders that lead to the destination's entry, from its own folder up:
// step 0 is that folder and holds the destination's name, each step above
// holds the name of the one below. A volume that folds letter case serves a
// name in any case but lists it in one: where a folder does not list the
// name a step holds, an entry it lists whose name folds alike is that step's
// item. On such a volume an identity may also depend on the spelling the
// item was reached by, so a folder is on the chain when it shows a step's
// identity or is that item of a folder on the chain.
class DestinationChain {
public:
    explicit DestinationChain(const BuildOptions& options)
        : entry_(options.destination ? &*options.destination : nullptr) {
        if (!entry_ || !entry_->folder) return;
        add(*entry_->folder, entry_->name);
        for (const auto& h : entry_->above) add(h.id, h.below);
    }

    // The destination, if there is one.
    const DestinationEntry* entry() const { return entry_; }

    std::optional<std::size_t> step_of(const fs_util::FileId& id) const {
        for (std::size_t k = 0; k < steps_.size(); ++k)
            if (steps_[k].id == id) return k;
        return std::nullopt;
    }

    const fs::path& below(std::size_t k) const { return *steps_[k].below; }

    // `name` is the name step k holds, or folds like it.
    bool folds_like(std::size_t k, const fs::path& name) const {
        return name.native() == below(k).native() || key_matches(k, folded(name));
    }

    // `name` folds like the name of a folder on the chain.
    bool folds_like_a_folder(const fs::path& name) const {
        const auto key = folded(name);
        for (std::size_t k = 1; k < steps_.size(); ++k)
            if (name.native() == below(k).native() || key_matches(k, key)) return true;
        return false;
    }

    // The listed entry `name` of the folder at step k (`below_listed`: that
    // folder lists the name the step holds) is the step's item.
    bool leads_down(std::size_t k, const fs::path& name, bool below_listed) const {
        return name.native() == below(k).native() || (!below_listed && folds_like(k, name));
    }

    // The same for a name given in a path, which the folder need not list:
    // two spellings are one item unless the folder lists both.
    bool leads_down_in(const fs_util::Folder& folder, std::size_t k, const fs::path& name) const {
        if (name.native() == below(k).native()) return true;
        if (!folds_like(k, name)) return false;
        auto listed = folder.list();
        return !(listed && lists_name(*listed, name) && lists_name(*listed, below(k)));
    }

    // The step of the folder at `path` (identity `id`): by its identity, or
    // as the item of its name in the folder above, found the same way. Only
    // a name that folds like one on the chain costs a look at the folder above.
    std::optional<std::size_t> step_of_path(const fs::path& path, const fs_util::FileId& id) const {
        if (auto k = step_of(id)) return k;
        const auto name = path_text::final_name(path);
        if (!name || !folds_like_a_folder(*name)) return std::nullopt;
        std::error_code ec;
        const fs::path at = path_text::strip_trailing_dots(fs::absolute(path, ec));
        if (ec || !at.has_relative_path()) return std::nullopt;
        const fs::path up = at.parent_path();
        auto folder = fs_util::Folder::open_following_links(up);
        auto st = folder ? folder->status() : std::unexpected(folder.error());
        if (!st) return std::nullopt;
        const auto k = step_of_path(up, st->id);
        if (!k || *k == 0 || !leads_down_in(*folder, *k, *name)) return std::nullopt;
        return *k - 1;
    }

private:
    struct Step {
        fs_util::FileId id;
        const fs::path* below;
        std::optional<std::string> folded;  // none when the name is not UTF-8
    };

    // None when the name is not UTF-8.
    static std::optional<std::string> folded(const fs::path& name) {
        auto utf8 = path_text::name_utf8(name);
        return utf8 ? std::optional(case_fold_key(*utf8)) : std::nullopt;
    }

    bool key_matches(std::size_t k, const std::optional<std::string>& key) const {
        return key && steps_[k].folded && *key == *steps_[k].folded;
    }

    void add(const fs_util::FileId& id, const fs::path& below) { steps_.push_back({id, &below, folded(below)}); }

    const DestinationEntry* entry_;
    std::vector<Step> steps_;
};

// A top-level input that is the destination's own entry, under any spelling of its path.
bool input_is_destination(const fs::path& input, const fs_util::FileId& id, const DestinationChain& chain) {
    const DestinationEntry* d = chain.entry();
    if (!d) return false;
    // Its folder unknown: every name of the file counts as its own.
    if (!d->folder) return d->id == id;
    const auto name = path_text::final_name(input);
    if (d->id != id && !(name && chain.folds_like(0, *name))) return false;
    const fs::path parent = path_text::parent_or_current(path_text::strip_trailing_dots(input));
    auto folder = fs_util::Folder::open_following_links(parent);
    auto st = folder ? folder->status() : std::unexpected(folder.error());
    // Where its folder cannot be told, its identity decides.
    if (!name || !st) return d->id == id;
    return chain.step_of_path(parent, st->id) == 0 && chain.leads_down_in(*folder, 0, *name);
}

std::string inaccessible(const io::IoError& e) { return std::string(WARN_INACCESSIBLE_PREFIX) + e.display(); }

void sort_by_name(std::vector<fs_util::DirEntry>& entries) {
#ifdef _WIN32
    // u8string() throws on a name with an unpaired surrogate; such a name is
    // still walked (and later skipped with a warning), so sort it by its U+FFFD form.
    auto key = [](const fs::path& n) { return utf8::from_utf16(utf8::utf16_of(n.native())); };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const fs_util::DirEntry& a, const fs_util::DirEntry& b) { return key(a.name) < key(b.name); });
#else
    // Byte order of the names; std::string compares as unsigned char.
    std::stable_sort(entries.begin(), entries.end(), [](const fs_util::DirEntry& a, const fs_util::DirEntry& b) {
        return a.name.native() < b.name.native();
    });
#endif
}

// The name an item met by the walk is recorded under, or the warning that
// leaves it out: a link, a name that is not UTF-8 (`utf8_name` gives it), a
// temporary of ours, or neither a file nor a folder.
template <class Name>
std::expected<std::string, std::string_view> recorded_name(fs_util::NodeKind kind, Name&& utf8_name) {
    if (kind == fs_util::NodeKind::Symlink) return std::unexpected(WARN_SYMLINK);
    std::optional<std::string> utf8 = utf8_name();
    if (!utf8) return std::unexpected(WARN_BAD_NAME);
    if (fs_util::is_temporary_name(*utf8)) return std::unexpected(WARN_TEMPORARY);
    if (kind != fs_util::NodeKind::Directory && kind != fs_util::NodeKind::File) return std::unexpected(WARN_SPECIAL);
    return std::move(*utf8);
}

// A folder listed ahead of the walk: opened in its parent and checked to be
// what the parent's listing saw (a top-level input: opened by its path, its
// identity kept for the walk to check), and listed in name order.
struct Listing {
    enum class State { Queued, Running, Done, Taken };
    State state = State::Queued;
    std::optional<fs_util::Folder> folder;  // set when every step succeeded
    fs_util::FileId id;
    // Memory ran out: the walk ends there as it would have on its own thread.
    bool out_of_memory = false;
    std::vector<fs_util::DirEntry> entries;
};

// Lists the subfolders of the folders being walked on threads of their own,
// while the walk goes through the entries before them, so that a tree of many
// folders is not listed one folder at a time. The walk takes a listing when
// it reaches its folder, and does the work itself when the listing has not
// started or has failed: what it finds, and every error it reports, are those
// of a walk that lists each folder in turn.
class Listers {
public:
    // At most this many folders listed and not yet reached: their handles and listings.
    static constexpr std::size_t MAX_UNTAKEN = 64;

    // Up to `threads` threads, started as listings are queued.
    explicit Listers(unsigned threads) : wanted_(threads) {}
    ~Listers() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        threads_.clear();  // joins them
    }
    Listers(const Listers&) = delete;
    Listers& operator=(const Listers&) = delete;

    // Another listing may be queued: there are threads, and not too many
    // listings untaken.
    bool can_queue() const { return wanted_ > 0 && untaken_ < MAX_UNTAKEN; }

    // Lists `name` in `parent` ahead, expected to be `id`; without a parent,
    // the folder `name` names, whatever it is.
    std::shared_ptr<Listing> queue(std::shared_ptr<const fs_util::Folder> parent, fs::path name,
                                   const std::optional<fs_util::FileId>& id) {
        auto out = std::make_shared<Listing>();
        {
            std::lock_guard lock(mu_);
            tasks_.push_back({std::move(parent), std::move(name), id, out});
            ++untaken_;
        }
        if (threads_.size() < wanted_) {
            try {
                threads_.push_back(threads::start([this] { run(); }));
            } catch (const std::system_error&) {
                wanted_ = static_cast<unsigned>(threads_.size());  // as many as the system gave
            }
        }
        work_cv_.notify_one();
        return out;
    }

    // The listing once done (waiting while it runs), or false when the walk
    // must do the work itself: it never starts once taken.
    bool take(Listing& l) {
        std::unique_lock lock(mu_);
        --untaken_;
        if (l.state == Listing::State::Queued) {
            l.state = Listing::State::Taken;
            return false;
        }
        done_cv_.wait(lock, [&] { return l.state == Listing::State::Done; });
        l.state = Listing::State::Taken;
        return l.folder.has_value();
    }

private:
    struct Task {
        std::shared_ptr<const fs_util::Folder> parent;
        fs::path name;
        std::optional<fs_util::FileId> id;
        std::shared_ptr<Listing> out;
    };

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            if (task.out->state == Listing::State::Taken) continue;
            task.out->state = Listing::State::Running;
            lock.unlock();
            list(task);
            task.parent.reset();
            lock.lock();
            task.out->state = Listing::State::Done;
            done_cv_.notify_all();
        }
    }

    // Leaves `folder` empty on any failure (an exception included, which
    // would end the process from this thread): the walk then meets it itself,
    // or, when memory ran out, ends there with that error.
    static void list(Task& task) {
        try {
            auto f = task.parent ? task.parent->open_folder(task.name) : fs_util::Folder::open(task.name);
            if (!f) return;
            auto st = f->status();
            if (!st || (task.id && st->id != *task.id)) return;
            task.out->id = st->id;
            auto listed = f->list();
            if (!listed) return;
            sort_by_name(*listed);
            task.out->entries = std::move(*listed);
            task.out->folder = std::move(*f);
        } catch (const std::bad_alloc&) {
            task.out->entries.clear();
            task.out->out_of_memory = true;
        } catch (...) {
            task.out->entries.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable work_cv_;  // a task, or stopping
    std::condition_variable done_cv_;  // a listing done
    std::deque<Task> tasks_;
    unsigned wanted_;          // the walk's thread only, as `threads_`
    std::size_t untaken_ = 0;  // queued, running or done, and not taken; the walk's thread only
    bool stopping_ = false;
    std::vector<threads::Thread> threads_;
};

// A folder being walked: its sorted entries and the next one to look at; the
// subfolders among them listed ahead, in entry order, and the next entry to
// consider for that.
struct WalkLevel {
    std::vector<fs_util::DirEntry> entries;
    std::size_t next = 0;
    std::size_t record = 0;
    // Its step on the destination's chain, and whether it lists the name that step holds.
    std::optional<std::size_t> step;
    bool below_listed = false;
    std::deque<std::pair<std::size_t, std::shared_ptr<Listing>>> listings;
    std::size_t considered = 0;
};

}  // namespace

namespace {

// Threads that list folders ahead of a walk; none while a test watches the
// folders being opened.
unsigned listing_threads() {
    return seams::before_folder_open ? 0 : std::min(threads::spare() / 2, threads::core_count());
}

// Whether the entry `name` (identity `id`) of the folder being walked at
// `level` is the destination's own entry. Only the destination's folder
// compares names.
bool is_destination_entry(const DestinationChain& dest, const WalkLevel& level, const fs_util::FileId& id,
                          const fs::path& name) {
    const DestinationEntry* d = dest.entry();
    if (!d) return false;
    if (!d->folder) return d->id == id;
    return level.step == 0 && dest.leads_down(0, name, level.below_listed);
}

// The walk of one input folder, depth first, in name order. What it holds:
// - `levels_`: the folders from the input down to the one being walked, each
//   with its sorted entries and `next`, the entry it walks next; the chain
//   holds their handles, its top the deepest folder's. `enter` pushes a
//   level (the walk goes down into a subfolder), `leave` pops it once its
//   entries are all walked (the walk climbs back to the folder above).
// - per level, `considered`: the entries before it were looked at for a
//   listing ahead; the subfolders among them whose listing was queued are in
//   `listings`, in entry order. Only the deepest level queues
//   (`queue_listings`, on entering a level and on climbing back to it), as
//   the chain's top is the handle they are opened from.
// Each queued Listing moves Queued -> Running -> Done on a lister thread,
// and to Taken on the walk's: when the walk reaches its subfolder (`enter`
// takes it: a Done one's folder and entries are used, a Queued one is never
// started and the walk lists the folder itself), or when it passes an entry
// whose listing it does not use. The caller takes the top folder's listing
// when the walk did not (plan_unguarded's Untaken).
class TreeWalk {
public:
    TreeWalk(RecordList& records, std::vector<ArchiveWarning>& warnings, const DestinationChain& dest, Listers& listers)
        : records_(records), warnings_(warnings), dest_(dest), listers_(listers) {}

    // Walks below the folder record `folder`, taking `root` as its listing if set.
    std::expected<void, ArchiveError> run(std::size_t folder, std::shared_ptr<Listing> root) {
        if (auto r = enter(folder, {}, std::move(root)); !r) return r;
        while (!levels_.empty()) {
            if (levels_.back().next == levels_.back().entries.size()) {
                if (auto r = leave(); !r) return r;
                continue;
            }
            auto down = visit(levels_.back());
            if (!down) return std::unexpected(std::move(down.error()));
            if (*down) {
                if (auto r = enter((*down)->record, (*down)->name, std::move((*down)->listing)); !r) return r;
            }
        }
        return {};
    }

private:
    // A subfolder recorded, which the walk goes down into next.
    struct Descent {
        std::size_t record = 0;
        fs::path name;
        std::shared_ptr<Listing> listing;
    };

    // The entry `e` of the folder walked at `level` is walked into: a folder, recorded.
    bool walked_into(const WalkLevel& level, const fs_util::DirEntry& e) const {
        if (!e.info || e.info->kind != fs_util::NodeKind::Directory) return false;
        if (is_destination_entry(dest_, level, e.info->id, e.name)) return false;
        return recorded_name(e.info->kind, [&] { return path_text::name_utf8(e.name); }).has_value();
    }

    // Queues the listings of the next subfolders of the folder being walked,
    // whose handle the chain holds at its top; those of the folders above
    // are queued once the walk climbs back to them.
    void queue_listings() {
        WalkLevel& top = levels_.back();
        std::shared_ptr<const fs_util::Folder> parent;
        for (; top.considered < top.entries.size() && listers_.can_queue(); ++top.considered) {
            const fs_util::DirEntry& e = top.entries[top.considered];
            if (top.considered < top.next || !walked_into(top, e)) continue;
            if (!parent) parent = chain_.shared_top();
            top.listings.emplace_back(top.considered, listers_.queue(parent, e.name, e.info->id));
        }
    }

    // Opens the folder record `rec` (the top one by its path, the others
    // below the chain's top) and lists it, or takes its listing made ahead;
    // then pushes its level.
    std::expected<void, ArchiveError> enter(std::size_t rec, const fs::path& name, std::shared_ptr<Listing> listing) {
        if (seams::before_folder_open) seams::before_folder_open(records_.source_path(rec));
        std::vector<fs_util::DirEntry> entries;
        const bool ready = listing && listers_.take(*listing);
        if (listing && listing->out_of_memory) return std::unexpected(ArchiveError::io(io::IoError::out_of_memory()));
        // A top folder listed ahead is taken only if it is the item the walk saw there.
        if (ready && listing->id == records_[rec].id) {
            if (auto r = chain_.adopt(std::move(*listing->folder), records_[rec].id, rec); !r)
                return std::unexpected(chain_error(std::move(r.error()), records_.archive_path(rec)));
            entries = std::move(listing->entries);
        } else {
            ChainResult r = levels_.empty() ? chain_.open_root(records_.input_path(rec), records_[rec].id, rec)
                                            : chain_.descend(name, records_[rec].id, rec);
            if (!r) return std::unexpected(chain_error(std::move(r.error()), records_.archive_path(rec)));
            auto listed = chain_.top().list();
            if (!listed)
                return std::unexpected(ArchiveError::io_at(records_.archive_path(rec), std::move(listed.error())));
            sort_by_name(*listed);
            entries = std::move(*listed);
        }
        // A folder below another on the chain is the next step down when it is the item that one holds.
        std::optional<std::size_t> step;
        if (levels_.empty())
            step = dest_.step_of_path(records_.input_path(rec), records_[rec].id);
        else if (const WalkLevel& up = levels_.back(); up.step > 0 && dest_.leads_down(*up.step, name, up.below_listed))
            step = *up.step - 1;
        else
            step = dest_.step_of(records_[rec].id);
        const bool below_listed = step && lists_name(entries, dest_.below(*step));
        levels_.push_back({std::move(entries), 0, rec, step, below_listed, {}, 0});
        queue_listings();
        return {};
    }

    // The deepest folder is walked: back up to the one above, if any.
    std::expected<void, ArchiveError> leave() {
        const std::size_t done = levels_.back().record;
        levels_.pop_back();
        if (levels_.empty()) return {};
        if (auto r = chain_.ascend(); !r)
            return std::unexpected(chain_error(std::move(r.error()), records_.archive_path(done)));
        queue_listings();
        return {};
    }

    // Walks the next entry of `level`, the deepest one: records it, or leaves
    // it out with a warning. A subfolder recorded is given back for the walk
    // to enter, which `level` does not outlive.
    std::expected<std::optional<Descent>, ArchiveError> visit(WalkLevel& level) {
        const std::size_t parent = level.record;
        const std::size_t at = level.next++;
        fs_util::DirEntry entry = std::move(level.entries[at]);
        std::shared_ptr<Listing> listing;
        while (!level.listings.empty() && level.listings.front().first <= at) {
            if (level.listings.front().first == at)
                listing = std::move(level.listings.front().second);
            else
                listers_.take(*level.listings.front().second);  // not walked into after all
            level.listings.pop_front();
        }
        auto shown = [&] { return path_text::child_path(records_.source_path(parent), entry.name); };
        if (!entry.info) {
            warnings_.push_back({shown(), inaccessible(entry.info.error())});
            return std::nullopt;
        }
        const fs_util::NodeInfo& info = *entry.info;
        if (is_destination_entry(dest_, level, info.id, entry.name)) {
            // Replaced by the container at the end: an earlier container goes
            // without a word, anything else would be lost.
            if (dest_.entry()->is_container) return std::nullopt;
            return std::unexpected(ArchiveError::destination_is_input(path_text::utf8_text(shown())));
        }
        auto name = recorded_name(info.kind, [&] { return path_text::name_utf8(entry.name); });
        if (!name) {
            warnings_.push_back({shown(), std::string(name.error())});
            return std::nullopt;
        }
        if (info.kind != fs_util::NodeKind::Directory) {
            records_.add_child(parent, std::move(*name), info.id, false, info.size);
            return std::nullopt;
        }
        const std::size_t rec = records_.add_child(parent, std::move(*name), info.id, true);
        return Descent{rec, std::move(entry.name), std::move(listing)};
    }

    RecordList& records_;
    std::vector<ArchiveWarning>& warnings_;
    const DestinationChain& dest_;
    Listers& listers_;
    FolderChain chain_;
    std::vector<WalkLevel> levels_;
};

// walk_dir, with the listings made ahead of the whole plan, the top folder's
// among them when `root` is set.
std::expected<void, ArchiveError> walk_tree(RecordList& records, std::size_t folder,
                                            std::vector<ArchiveWarning>& warnings, const DestinationChain& dest,
                                            Listers& listers, std::shared_ptr<Listing> root) {
    return TreeWalk(records, warnings, dest, listers).run(folder, std::move(root));
}

}  // namespace

std::vector<DestinationEntry::Holder> folders_above(const fs::path& folder) {
    std::vector<DestinationEntry::Holder> out;
    std::error_code ec;
    fs::path at = fs::canonical(folder, ec);
    if (ec) return out;
    while (at.has_relative_path()) {
        fs::path up = at.parent_path();
        auto st = fs_util::symlink_status(up);
        if (!st) break;
        out.push_back({st->id, at.filename()});
        at = std::move(up);
    }
    return out;
}

std::expected<void, ArchiveError> walk_dir(RecordList& records, std::size_t folder,
                                           std::vector<ArchiveWarning>& warnings, const BuildOptions& options) {
    Listers listers(listing_threads());
    return walk_tree(records, folder, warnings, DestinationChain(options), listers, nullptr);
}

namespace {

std::expected<ArchivePlan, ArchiveError> plan_unguarded(const std::vector<fs::path>& paths,
                                                        const BuildOptions& options) {
    ArchivePlan plan{RecordList(paths), {}};
    RecordList& records = plan.records;
    std::vector<ArchiveWarning>& warnings = plan.warnings;
    std::vector<std::string> top_names;
    // The input folders are listed ahead too (an input that is no folder
    // is dropped when its turn comes), a few at a time.
    Listers listers(listing_threads());
    const DestinationChain dest(options);
    std::deque<std::shared_ptr<Listing>> roots;
    std::size_t queued = 0;

    for (std::size_t i = 0; i < paths.size(); ++i) {
        // `roots` holds the listings of the inputs from i on, up to `queued`.
        queued = std::max(queued, i);
        for (; queued < paths.size() && queued < i + Listers::MAX_UNTAKEN / 4 && listers.can_queue(); ++queued)
            roots.push_back(listers.queue(nullptr, path_text::strip_trailing_dots(paths[queued]), std::nullopt));
        std::shared_ptr<Listing> root;
        if (!roots.empty()) {
            root = std::move(roots.front());
            roots.pop_front();
        }
        // Taken on every way out of this input unless its walk took it.
        struct Untaken {
            Listers& listers;
            std::shared_ptr<Listing>& listing;
            ~Untaken() {
                if (listing) listers.take(*listing);
            }
        } untaken{listers, root};
        const fs::path& input = paths[i];
        // "docs/" and "docs/." are docs itself; a link named so is not followed.
        auto info = fs_util::symlink_status(path_text::strip_trailing_dots(input));
        if (!info) {
            warnings.push_back({input, inaccessible(info.error())});
            continue;
        }
        // Chosen by name: refused even when it is an earlier container.
        if (input_is_destination(input, info->id, dest))
            return std::unexpected(ArchiveError::destination_is_input(path_text::utf8_text(input)));
        auto name = recorded_name(info->kind, [&]() -> std::optional<std::string> {
            auto last = path_text::final_name(input);
            return last ? path_text::name_utf8(*last) : std::nullopt;
        });
        if (!name) {
            warnings.push_back({input, std::string(name.error())});
            continue;
        }
        top_names.push_back(*name);
        const bool is_dir = info->kind == fs_util::NodeKind::Directory;
        const std::size_t rec = records.add_top(i, std::move(*name), info->id, is_dir, is_dir ? 0 : info->size);
        if (is_dir) {
            if (auto r = walk_tree(records, rec, warnings, dest, listers, std::move(root)); !r)
                return std::unexpected(r.error());
        }
    }

    // Everything the extractor would refuse is refused here, before a byte is written.
    if (records.size() > options.limits.max_entries)
        return std::unexpected(
            ArchiveError::limit_exceeded(entry_count_detail(records.size(), options.limits.max_entries)));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].path_bytes > MAX_PATH_BYTES)
            return std::unexpected(ArchiveError::path_too_long(records.archive_path(i)));
    }
    // Entries below a folder come from one real folder, so they can only clash
    // through their top-level names; those are compared as Windows would.
    std::unordered_set<std::string> seen;
    for (const auto& name : top_names) {
        if (!seen.insert(case_fold_key(name)).second) return std::unexpected(ArchiveError::duplicate_path(name));
    }

    return plan;
}

}  // namespace

std::expected<ArchivePlan, ArchiveError> plan_archive(const std::vector<fs::path>& paths, const BuildOptions& options) {
    return out_of_memory::guard([&] { return plan_unguarded(paths, options); },
                                [](io::IoError e) -> std::expected<ArchivePlan, ArchiveError> {
                                    return std::unexpected(ArchiveError::io(std::move(e)));
                                });
}

}  // namespace archive
