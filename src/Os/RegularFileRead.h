#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Os {

// Reads a regular file whole through one open descriptor: never through a symbolic link, never from a FIFO
// or device, never more than maxBytes. What another process does to the path meanwhile cannot mix two files.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, std::string& error);

}  // namespace Os
