/*
 * Each function wraps one Linux system call and reports by text: an empty string is success,
 * anything else names the paths and the errno message.
 */
#include "Os/PathExchange.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Os {

std::string exchangePaths(const std::string& first, const std::string& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return {};
    return "cannot exchange " + first + " and " + second + ": " + std::strerror(errno);
}

std::string syncFileSystem(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return "cannot open " + path + ": " + std::strerror(errno);
    const int result = ::syncfs(descriptor);
    // close() may change errno, so the value syncfs left is kept for the message.
    const int savedError = errno;
    ::close(descriptor);
    if (result == 0) return {};
    return "cannot write " + path + " to disk: " + std::strerror(savedError);
}

}  // namespace Os
