/*
 * Holds one descriptor, -1 when nothing is open; O_APPEND makes the kernel place each write at the
 * file's current end, even when other processes append too.
 */
#include "Os/AppendOnlyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "Os/DescriptorWrite.h"

namespace Os {

AppendOnlyFile::~AppendOnlyFile() { close(); }

bool AppendOnlyFile::open(const std::string& path, mode_t mode) {
    close();
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    return descriptor_ >= 0;
}

bool AppendOnlyFile::append(std::string_view text) { return writeAll(descriptor_, text); }

void AppendOnlyFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace Os
