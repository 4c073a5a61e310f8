// Internal, for tests: moments of the archive walk and writer where tests
// change the tree, each called with the item's path when set.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>

namespace archive::seams {

using Hook = std::function<void(const std::filesystem::path&)>;

// A folder's metadata is read and it is about to be opened: by the walk, and
// again when the files below it are read (then on the writer's reading thread).
extern Hook before_folder_open;
// On the thread that opens it (the writer's reading thread, or a worker for a
// small file below a folder): a file is opened and its size read, and its
// content is not read yet.
extern Hook after_file_open;
// On whichever thread read it: a block of a file's first reading is read.
extern Hook after_block_read;

// Sets `seam` to `hook` for the life of the object.
class Scoped {
public:
    Scoped(Hook& seam, Hook hook) : seam_(seam) { seam_ = std::move(hook); }
    ~Scoped() { seam_ = nullptr; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    Hook& seam_;
};

}  // namespace archive::seams
