/*
 * Checks type and size through the descriptor, then reads in chunks up to the end of the file.
 * Reading starts at the descriptor's current offset, and the descriptor stays open for the caller
 * to close.
 */
#include "Os/RegularFileRead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Os {
namespace {

std::string describe(int error) { return std::generic_category().message(error); }

}  // namespace

std::optional<std::string> readRegularFile(int descriptor, const std::string& shownPath, std::size_t maxBytes,
                                           std::string& error) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = "cannot read " + shownPath + ": " + describe(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = shownPath + " is not a regular file";
        return std::nullopt;
    }
    // Refuses a large file before any read. The size may still change afterwards, so the loop
    // checks the limit again.
    if (static_cast<std::size_t>(status.st_size) > maxBytes) {
        error = shownPath + " is larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + shownPath + ": " + describe(errno);
            return std::nullopt;
        }
        if (got == 0) return content;
        // Tested before the append, so content never passes the limit; a file of exactly maxBytes
        // is accepted. With a limit of 100000, a second full chunk would make 131072 and is
        // refused.
        if (content.size() + static_cast<std::size_t>(got) > maxBytes) {
            error = shownPath + " is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace Os
