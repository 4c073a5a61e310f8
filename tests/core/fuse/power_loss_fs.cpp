// Keeps a whole file tree in memory as Node objects owned by Volume::State, each with its present
// place, content and mode and a durable copy of them that only flushes update. Every FUSE
// operation takes the state's mutex through LOCKED and fails with EIO once power is lost; writes,
// renames and both fsyncs count as steps, and when the count reaches the chosen step, lose_power
// rebuilds the tree from the durable copies before that step changes anything. A new name lasts
// only once its folder is flushed, since nodes start with no durable place. commit moves a durable
// place and displaces whatever was durably there, so a rename over an existing name lasts or is
// lost as a whole. Mounting runs power_restored, which clears the loss so the same Volume can be
// mounted again, and settle makes everything durable at once.
#define FUSE_USE_VERSION 31

#include "power_loss_fs.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace power_loss_fs {

namespace {

constexpr unsigned NOREPLACE = 1;  // RENAME_NOREPLACE
constexpr unsigned EXCHANGE = 2;   // RENAME_EXCHANGE

// A file or folder. Its place (folder and name) is where the tree holds it
// now; its durable place is where it would be found after a power loss.
struct Node {
    // Numbered from 1 in creation order, the root first; numbers are never reused because nodes
    // are never dropped.
    std::uint64_t ino = 0;
    bool dir = false;
    // Permission bits only; the file type comes from dir.
    mode_t mode = 0, durable_mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // durable_data changes only in fsync and settle; durable_mode also changes in fsyncdir, for
    // the folder itself.
    std::string data, durable_data;
    // A sorted map, so readdir lists names in byte order.
    std::map<std::string, Node*> entries;  // a folder's, now
    Node* parent = nullptr;                // none: removed (the root has none either)
    std::string name;
    // Null while the node has no durable place, as for every node just made; such a node is gone
    // after a power loss.
    Node* durable_parent = nullptr;
    std::string durable_name;
    timespec mtime{};
};

}  // namespace

// All of a volume (node storage, the tree and the power-loss counter), shared by Volume and each
// Mount and accessed only under mu.
struct Volume::State {
    std::mutex mu;
    // Owns every node ever made and never erases one, so the Node pointers kept in file handles
    // stay valid after an unlink or a power loss.
    std::vector<std::unique_ptr<Node>> nodes;
    Node* root = nullptr;
    // steps counts writes, renames and flushes; lose_at is the step that cuts power, 0 for none.
    std::uint64_t steps = 0, lose_at = 0;
    // Set by lose_power; LOCKED then makes every operation return EIO until a mount clears it.
    bool dead = false;

    State() {
        // Made outside any request: fuse_get_context() has no context to give yet.
        root = make(true, 0755, false);
        root->uid = ::getuid();
        root->gid = ::getgid();
        root->durable_mode = root->mode;
    }

    // With in_request false, fuse_get_context is not called and uid and gid stay 0 for the caller
    // to set.
    Node* make(bool dir, mode_t mode, bool in_request = true) {
        auto n = std::make_unique<Node>();
        n->ino = nodes.size() + 1;
        n->dir = dir;
        n->mode = n->durable_mode = mode & 07777;
        if (fuse_context* c = in_request ? fuse_get_context() : nullptr) {
            n->uid = c->uid;
            n->gid = c->gid;
        }
        ::clock_gettime(CLOCK_REALTIME, &n->mtime);
        nodes.push_back(std::move(n));
        return nodes.back().get();
    }

    // The node at `path`, or null (errno-like code in `err`).
    Node* find(const char* path, int& err) const {
        // An empty path or "/" gives the root, and empty parts from doubled slashes are skipped;
        // for "/a/b" the root's entry "a" is taken, then its entry "b".
        Node* cur = root;
        std::string_view rest(path);
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
            if (part.empty()) continue;
            // A file met before the last part means the path runs through a non-folder.
            if (!cur->dir) {
                err = ENOTDIR;
                return nullptr;
            }
            const auto it = cur->entries.find(std::string(part));
            if (it == cur->entries.end()) {
                err = ENOENT;
                return nullptr;
            }
            cur = it->second;
        }
        return cur;
    }

    // The folder that holds `path`, and the last name in `name`.
    Node* holder(const char* path, std::string& name, int& err) const {
        // For "/d/x" the last slash splits it into folder "/d" and name "x"; for "/x" the folder
        // part is empty, which find takes as the root.
        std::string p(path);
        const std::size_t slash = p.rfind('/');
        name = p.substr(slash + 1);
        Node* d = find(p.substr(0, slash).c_str(), err);
        // The holder must be a folder even when it exists.
        if (d && !d->dir) {
            err = ENOTDIR;
            return nullptr;
        }
        return d;
    }

    // One write, rename or flush: false when the power goes now (or went).
    bool step() {
        // After a loss nothing is counted, so steps stays where the loss left it.
        if (dead) return false;
        ++steps;
        // With lose_power_at(3), the first two steps pass, and the third loses power and returns
        // false, so its caller returns EIO without making its change.
        if (lose_at != 0 && steps == lose_at) {
            lose_power();
            return false;
        }
        return true;
    }

    // `n` is found after a power loss where it is now; what was durable in
    // that place before goes to where it is now, as one rename.
    void commit(Node* n) {
        // Already durable where it is, so there is nothing to do; this early return also ends the
        // recursion below.
        if (n->durable_parent == n->parent && n->durable_name == n->name) return;
        n->durable_parent = n->parent;
        n->durable_name = n->name;
        // A removed node only loses its durable place; it displaces nothing.
        if (!n->parent) return;
        // Another node durably at this place is displaced: committing it moves its durable place
        // to where it is now, which is none if it was removed or replaced. For a rename of a over
        // an existing b, the old b becomes durably gone in the same commit, so a loss shows either
        // the old state or the new one.
        for (auto& o : nodes)
            if (o.get() != n && o->durable_parent == n->parent && o->durable_name == n->name) commit(o.get());
    }

    void flush_folder(Node* d) {
        // Every present entry lasts here, which covers names created in the folder or renamed into
        // it.
        for (const auto& [name, child] : d->entries) commit(child);
        // Nodes durably in this folder that have since left it, been renamed or been removed are
        // committed too, so removals and renames out of the folder last as well; file contents are
        // untouched and need the file's own fsync.
        for (auto& o : nodes)
            if (o->durable_parent == d && (o->parent != d || o->name != o->durable_name)) commit(o.get());
        d->durable_mode = d->mode;
    }

    void lose_power() {
        dead = true;
        // All maps are rebuilt from durable places, so they are emptied first.
        for (auto& n : nodes) n->entries.clear();
        for (auto& n : nodes) {
            n->mode = n->durable_mode;
            n->data = n->durable_data;
            // The root keeps no parent; every other node goes back to its durable place, or to
            // none.
            if (n.get() == root) continue;
            n->parent = n->durable_parent;
            n->name = n->durable_name;
            if (n->parent) n->parent->entries[n->name] = n.get();
        }
        // Nodes whose durable folder cannot be reached from the root, such as a flushed file
        // inside a new folder that was never flushed, are marked gone as well.
        std::set<Node*> reached;
        std::vector<Node*> todo{root};
        while (!todo.empty()) {
            Node* d = todo.back();
            todo.pop_back();
            reached.insert(d);
            for (const auto& [name, child] : d->entries) todo.push_back(child);
        }
        for (auto& n : nodes)
            if (!reached.count(n.get())) n->parent = n->durable_parent = nullptr;
    }
};

namespace {

// The State that op_init returned as private data; valid only inside a request.
Volume::State& vol() { return *static_cast<Volume::State*>(fuse_get_context()->private_data); }

// File handles carry the Node pointer itself; 0 means no handle.
Node* held(fuse_file_info* fi) { return fi && fi->fh ? reinterpret_cast<Node*>(fi->fh) : nullptr; }

// The node an operation is about: its open handle's, or the one at `path`.
Node* subject(const char* path, fuse_file_info* fi, int& err) {
    // With nullpath_ok, libfuse may pass a null path for an open handle, so the handle is tried
    // first; a null path without a handle gives ENOENT.
    if (Node* n = held(fi)) return n;
    if (!path) {
        err = ENOENT;
        return nullptr;
    }
    return vol().find(path, err);
}

void fill(const Node& n, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = n.ino;
    st->st_mode = static_cast<mode_t>((n.dir ? S_IFDIR : S_IFREG) | n.mode);
    // A removed file that is still open shows 0 links; a folder always shows 2.
    st->st_nlink = n.dir ? 2 : (n.parent ? 1 : 0);
    st->st_uid = n.uid;
    st->st_gid = n.gid;
    st->st_size = static_cast<off_t>(n.data.size());
    // Counted in 512-byte units, rounded up: 1000 bytes give 2.
    st->st_blocks = static_cast<blkcnt_t>((n.data.size() + 511) / 512);
    st->st_blksize = 4096;
    // All three times are the single mtime kept.
    st->st_mtim = st->st_ctim = st->st_atim = n.mtime;
}

// Starts each locked operation: it holds mu for the whole call, so requests never overlap, and
// returns EIO before anything else once power is lost. It must be the first statement, since it
// declares v and err.
#define LOCKED()                \
    auto& v = vol();            \
    std::lock_guard lock(v.mu); \
    if (v.dead) return -EIO;    \
    int err = 0;                \
    static_cast<void>(err)

void* op_init(fuse_conn_info*, fuse_config* cfg) {
    // Node numbers are shown as st_ino, hard_remove keeps an unlinked file reachable through its
    // handle, and zero timeouts make the kernel ask on every lookup, so the tree rebuilt after a
    // loss is seen on the next call.
    cfg->use_ino = 1;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    fill(*n, st);
    return 0;
}

int op_access(const char* path, int) {
    LOCKED();
    // Checks existence only; the requested mode is not checked.
    return v.find(path, err) ? 0 : -err;
}

int op_mkdir(const char* path, mode_t mode) {
    LOCKED();
    std::string name;
    Node* d = v.holder(path, name, err);
    if (!d) return -err;
    if (d->entries.count(name)) return -EEXIST;
    // Not a step, and the new folder has no durable place until its parent is flushed.
    Node* n = v.make(true, mode);
    n->parent = d;
    n->name = name;
    d->entries[name] = n;
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    LOCKED();
    std::string name;
    Node* d = v.holder(path, name, err);
    if (!d) return -err;
    if (d->entries.count(name)) return -EEXIST;
    // Like mkdir, this is not a step and the name lasts only once the folder is flushed; the
    // handle holds the new node.
    Node* n = v.make(false, mode);
    n->parent = d;
    n->name = name;
    d->entries[name] = n;
    fi->fh = reinterpret_cast<std::uint64_t>(n);
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    LOCKED();
    Node* n = v.find(path, err);
    if (!n) return -err;
    if (n->dir) return -EISDIR;
    // O_TRUNC empties the present content only, without a step; the durable copy stays until
    // fsync.
    if (fi->flags & O_TRUNC) n->data.clear();
    fi->fh = reinterpret_cast<std::uint64_t>(n);
    return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
    LOCKED();
    Node* n = v.find(path, err);
    if (!n) return -err;
    if (!n->dir) return -ENOTDIR;
    // readdir and fsyncdir find the folder through this handle.
    fi->fh = reinterpret_cast<std::uint64_t>(n);
    return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    LOCKED();
    Node* d = subject(path, fi, err);
    if (!d) return -err;
    struct stat st;
    fill(*d, &st);
    // "." carries the folder's own attributes and ".." gets none; the offset is ignored and
    // filler's result unchecked, so the whole folder goes in one call.
    filler(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, child] : d->entries) {
        fill(*child, &st);
        filler(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    const auto at = static_cast<std::size_t>(off);
    // At or past the end nothing is read: with 10 bytes, offset 8 and size 4 give 2 bytes, and
    // offset 10 gives 0.
    if (at >= n->data.size()) return 0;
    const std::size_t len = std::min(size, n->data.size() - at);
    std::memcpy(buf, n->data.data() + at, len);
    return static_cast<int>(len);
}

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    // The step is taken before any byte changes, so a write that loses power leaves the content as
    // it was.
    if (!v.step()) return -EIO;
    const auto at = static_cast<std::size_t>(off);
    // A write past the end fills the gap with zeros: writing 3 bytes at offset 10 into 5 bytes
    // leaves 13 bytes, with bytes 5 to 9 zero.
    if (n->data.size() < at + size) n->data.resize(at + size);
    std::memcpy(n->data.data() + at, buf, size);
    ::clock_gettime(CLOCK_REALTIME, &n->mtime);
    return static_cast<int>(size);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    if (n->dir) return -EISDIR;
    // Not a step; it changes only the present content.
    n->data.resize(static_cast<std::size_t>(size));
    return 0;
}

int op_unlink(const char* path) {
    LOCKED();
    std::string name;
    Node* d = v.holder(path, name, err);
    if (!d) return -err;
    const auto it = d->entries.find(name);
    if (it == d->entries.end()) return -ENOENT;
    if (it->second->dir) return -EISDIR;
    // The node is detached but kept, and its durable place is untouched, so a power loss before
    // the folder is flushed brings the file back.
    it->second->parent = nullptr;
    d->entries.erase(it);
    return 0;
}

int op_rmdir(const char* path) {
    LOCKED();
    std::string name;
    Node* d = v.holder(path, name, err);
    if (!d) return -err;
    const auto it = d->entries.find(name);
    if (it == d->entries.end()) return -ENOENT;
    if (!it->second->dir) return -ENOTDIR;
    // Only an empty folder is removed; like unlink, the removal lasts only once the folder is
    // flushed.
    if (!it->second->entries.empty()) return -ENOTEMPTY;
    it->second->parent = nullptr;
    d->entries.erase(it);
    return 0;
}

int op_rename(const char* from, const char* to, unsigned flags) {
    LOCKED();
    // RENAME_EXCHANGE is refused.
    if (flags & EXCHANGE) return -EINVAL;
    std::string from_name, to_name;
    Node* fd = v.holder(from, from_name, err);
    if (!fd) return -err;
    Node* td = v.holder(to, to_name, err);
    if (!td) return -err;
    const auto it = fd->entries.find(from_name);
    if (it == fd->entries.end()) return -ENOENT;
    Node* n = it->second;
    // Walks up from the target folder: if the moved node is that folder or one of its ancestors,
    // the move would put it inside itself.
    for (Node* up = td; up; up = up->parent)
        if (up == n) return -EINVAL;
    const auto there = td->entries.find(to_name);
    if (there != td->entries.end()) {
        if (flags & NOREPLACE) return -EEXIST;
        Node* old = there->second;
        // Renaming onto the same node succeeds without counting a step.
        if (old == n) return 0;
        if (n->dir && !old->dir) return -ENOTDIR;
        if (!n->dir && old->dir) return -EISDIR;
        if (old->dir && !old->entries.empty()) return -ENOTEMPTY;
    }
    // Counted only once every check has passed, so a refused rename is not a step, and power lost
    // here leaves the tree untouched.
    if (!v.step()) return -EIO;
    if (there != td->entries.end()) {
        // The replaced node is detached but kept; its durable place goes only when a commit
        // displaces it.
        there->second->parent = nullptr;
        td->entries.erase(there);
    }
    fd->entries.erase(from_name);
    n->parent = td;
    n->name = to_name;
    td->entries[to_name] = n;
    return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    // Changes the present mode only; fsync, the folder's fsyncdir or settle makes it last.
    n->mode = mode & 07777;
    return 0;
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    // An id of -1 leaves that id as it is, as chown does.
    if (uid != static_cast<uid_t>(-1)) n->uid = uid;
    if (gid != static_cast<gid_t>(-1)) n->gid = gid;
    return 0;
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    // Only the modification time, tv[1], is kept; UTIME_OMIT leaves it unchanged.
    if (tv[1].tv_nsec != UTIME_OMIT) n->mtime = tv[1];
    return 0;
}

int op_fsync(const char* path, int, fuse_file_info* fi) {
    LOCKED();
    Node* n = subject(path, fi, err);
    if (!n) return -err;
    if (!v.step()) return -EIO;
    // Content and mode last, but the file's name does not until its folder is flushed; datasync is
    // ignored.
    n->durable_data = n->data;
    n->durable_mode = n->mode;
    return 0;
}

int op_fsyncdir(const char* path, int, fuse_file_info* fi) {
    LOCKED();
    Node* d = subject(path, fi, err);
    if (!d) return -err;
    if (!v.step()) return -EIO;
    // The folder's entries and its moves out last; the contents of its files do not.
    v.flush_folder(d);
    return 0;
}

int op_flush(const char*, fuse_file_info*) {
    // Only the power check: after a loss, flush fails with EIO.
    LOCKED();
    return 0;
}

// Nothing to free, since nodes live as long as the State; unlocked, so it succeeds after a loss
// too, and it also serves releasedir.
int op_release(const char*, fuse_file_info*) { return 0; }

int op_statfs(const char*, struct statvfs* st) {
    // Fixed figures whatever the tree holds: 1,048,576 blocks of 4096 bytes (4 GiB), all free;
    // unlocked, so it answers after a loss.
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = 1u << 20;
    st->f_files = st->f_ffree = 1u << 20;
    st->f_namemax = 255;
    return 0;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.access = op_access;
    ops.mkdir = op_mkdir;
    ops.create = op_create;
    ops.open = op_open;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.utimens = op_utimens;
    ops.fsync = op_fsync;
    ops.fsyncdir = op_fsyncdir;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.releasedir = op_release;
    ops.statfs = op_statfs;
    return ops;
}

}  // namespace

// A fresh volume holds only the root, owned by the current user and group.
Volume::Volume() : state(std::make_shared<State>()) {}
Volume::~Volume() = default;

void Volume::lose_power_at(std::uint64_t step) {
    std::lock_guard lock(state->mu);
    // The count restarts, so step counts from this call: 1 is the next counted operation.
    state->steps = 0;
    state->lose_at = step;
}

std::uint64_t Volume::steps() const {
    std::lock_guard lock(state->mu);
    return state->steps;
}

bool Volume::power_lost() const {
    std::lock_guard lock(state->mu);
    return state->dead;
}

void Volume::lose_power() {
    std::lock_guard lock(state->mu);
    state->lose_power();
}

void Volume::settle() {
    std::lock_guard lock(state->mu);
    for (auto& n : state->nodes) {
        // Commits each node's place, displacing as needed, then copies its content and mode to the
        // durable copy.
        state->commit(n.get());
        n->durable_data = n->data;
        n->durable_mode = n->mode;
    }
}

namespace {

// Clears the loss and any pending lose_at but not the step count, and hands the shared State to
// the mount, which keeps it alive while mounted.
std::shared_ptr<Volume::State> power_restored(Volume& volume) {
    std::lock_guard lock(volume.state->mu);
    volume.state->dead = false;
    volume.state->lose_at = 0;
    return volume.state;
}

}  // namespace

// power_restored runs while the base is being built, so the mount starts with power on; the
// default single loop serves one request at a time.
Mount::Mount(Volume& volume, const std::filesystem::path& mount_point)
    : fuse_volume::Mount("power_loss_fs", operations(), power_restored(volume), mount_point) {}

}  // namespace power_loss_fs
