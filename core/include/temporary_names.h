// The names of the engine's temporary items, which a walk leaves out and
// which tests look for after an operation.
#pragma once

#include <string>
#include <string_view>

namespace fs_util {

// Prefixes of every temporary item the engine creates: files (packed and
// decrypted archives, containers being written) and extraction folders.
inline constexpr std::string_view TMP_FILE_PREFIX = ".corvane-tmp-";
inline constexpr std::string_view TMP_DIR_PREFIX = ".corvane-extract-tmp-";

// A name the engine gives its temporary items: one of the prefixes followed
// by 16 characters from A-Z, a-z, 0-9.
bool is_temporary_name(std::string_view name);

// 16 characters from A-Z, a-z, 0-9 drawn from the OS secure generator.
std::string random_suffix();

}  // namespace fs_util
