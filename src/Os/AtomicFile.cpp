/*
 * Builds the new content under a random name beside the target and renames it once the earlier
 * steps have succeeded; a later failure removes the temporary file.
 */
#include "Os/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Os/DescriptorWrite.h"

namespace Os {

bool AtomicFile::write(const std::string& path, std::string_view content, mode_t mode, std::string& error) {
    std::string temporary = path + ".XXXXXX";
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        error = "cannot create a temporary file next to " + path + ": " + std::generic_category().message(errno);
        return false;
    }
    // mkostemp creates the file with mode 0600; fchmod then sets the exact mode, which the umask
    // does not narrow.
    const bool written = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, content) && ::fsync(descriptor) == 0;
    // Saved at once, because close may overwrite errno.
    const int writeError = errno;
    ::close(descriptor);
    if (!written) {
        error = "cannot write " + temporary + ": " + std::generic_category().message(writeError);
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::generic_category().message(errno);
    } else {
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace Os
