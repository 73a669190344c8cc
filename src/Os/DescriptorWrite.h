#pragma once

#include <string_view>

namespace Os {

// Writes every byte to an open descriptor, resuming after signals and short writes. Only write() is called, so a
// signal handler may use it. False for a negative descriptor and when a write fails or makes no progress.
bool writeAll(int descriptor, std::string_view bytes);

}  // namespace Os
