#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Os {

// Reads a regular file whole through the descriptor it was opened as: never from a FIFO or device, never more
// than maxBytes. shownPath names it in the error.
std::optional<std::string> readRegularFile(int descriptor, const std::string& shownPath, std::size_t maxBytes,
                                           std::string& error);

}  // namespace Os
