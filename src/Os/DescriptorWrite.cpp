/*
 * Loops over write(2), cutting what was taken off the front of the view, until nothing is left or
 * an error stops it.
 */
#include "Os/DescriptorWrite.h"

#include <unistd.h>

#include <cerrno>

namespace Os {

bool writeAll(int descriptor, std::string_view bytes) {
    if (descriptor < 0) return false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace Os
