#include "Os/RegularFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Os {
namespace {

std::string describe(int error) { return std::generic_category().message(error); }

struct Descriptor {
    int value;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
};

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, std::string& error) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the reader at the open.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.value < 0) {
        error = "cannot open " + path + ": " + describe(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.value, &status) != 0) {
        error = "cannot read " + path + ": " + describe(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(status.st_size) > maxBytes) {
        error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.value, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + describe(errno);
            return std::nullopt;
        }
        if (got == 0) return content;
        if (content.size() + static_cast<std::size_t>(got) > maxBytes) {
            error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace Os
