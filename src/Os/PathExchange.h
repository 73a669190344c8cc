#pragma once

#include <string>

namespace Os {

// Swaps two paths on one file system in a single step (renameat2 with RENAME_EXCHANGE): every observer sees
// either the old or the new pair, never one of them missing. Empty on success, else what failed.
std::string exchangePaths(const std::string& first, const std::string& second);

// Writes everything cached for the file system that holds path to the disk before a swap makes it live.
std::string syncFileSystem(const std::string& path);

}  // namespace Os
