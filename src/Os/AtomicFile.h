#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace Os {

// Replaces a file as a whole: the content goes to a temporary file in the same directory, is synced and
// renamed over the target, so readers see the old file or the new one, never a part.
class AtomicFile {
public:
    static bool write(const std::string& path, std::string_view content, mode_t mode, std::string& error);
};

}  // namespace Os
