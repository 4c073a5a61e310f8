// Internal: moments of a decryption where tests act (as a second user of a
// shared folder would), each called on the extracting thread with the
// extraction folder's path when set.
#pragma once

#include <filesystem>
#include <functional>

namespace pipeline::seams {

// The extraction folder is made and checked; nothing is in it yet.
extern std::function<void(const std::filesystem::path&)> extraction_folder_made;
// Everything is extracted and on the device; nothing is placed yet.
extern std::function<void(const std::filesystem::path&)> before_placement;
// The result is in place (renamed, or its entries moved in); the removal of
// the mark and the flushes follow. Called with the destination's path.
extern std::function<void(const std::filesystem::path&)> placed;

}  // namespace pipeline::seams
