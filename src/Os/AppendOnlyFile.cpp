#include "Os/AppendOnlyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Os {

AppendOnlyFile::~AppendOnlyFile() { close(); }

bool AppendOnlyFile::open(const std::string& path, mode_t mode) {
    close();
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    return descriptor_ >= 0;
}

bool AppendOnlyFile::append(std::string_view text) {
    if (descriptor_ < 0) return false;
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void AppendOnlyFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace Os
