/*
 * Saves what a path holds, puts new content there and later brings the saved state back. The state
 * is one of three: nothing, a symbolic link or a regular file. capture has to come before replace,
 * or the snapshot would hold the replacement. replace and the restoring of a regular file share
 * writeRegular, which chooses how to write by whether the path is a mount point.
 */
#include "Os/ResolverConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "Os/AtomicFile.h"
#include "Os/DescriptorWrite.h"

namespace Os {
namespace {

// Both the mode of a replaced file and the mask that a restored file's mode must pass.
constexpr mode_t kResolverFileMode = 0644;
constexpr std::size_t kMaxResolverFileBytes = std::size_t{1024} * 1024;

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::generic_category().message(error);
}

// A file bound over the path (as "ip netns exec" binds a namespace's own) cannot be renamed over, and a temporary
// file beside it would land in the directory the bound file hides from: it is rewritten in place.
bool isMountPoint(const std::string& path) {
    // The attribute counts only if the mask says that the kernel reports it. When it does not, or
    // statx fails, the answer is no and the file is written through AtomicFile.
    struct statx status {};
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 &&
           (status.stx_attributes & status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The file must exist already, and a symbolic link at the path is refused. Opening empties it, so
// a reader may see it empty or half written until the write is done, and a failure does not bring
// the old content back.
bool writeInPlace(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        error = systemError("cannot open " + path, errno);
        return false;
    }
    const bool ok = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, content) && ::fsync(descriptor) == 0;
    // The message is built before close(), which could change errno.
    if (!ok) error = systemError("cannot write " + path, errno);
    ::close(descriptor);
    return ok;
}

bool writeRegular(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    if (isMountPoint(path)) return writeInPlace(path, content, mode, error);
    return AtomicFile::write(path, content, mode, error);
}

bool replaceWithLink(const std::string& path, const std::string& target, std::string& error) {
    // The link is made beside the path and renamed over it: rename works only within one file
    // system, and this way the path is never missing. A leftover of the same name is removed
    // first, because symlink does not overwrite.
    const std::string temporary = path + ".quillmere-link";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        error = systemError("cannot create a link to " + target, errno);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is read before the unlink, which could change it.
        error = systemError("cannot replace " + path, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<ResolverConfigFile::Snapshot> ResolverConfigFile::capture(const std::string& path, std::string& error) {
    Snapshot snapshot;
    struct stat status {};
    // lstat looks at the link itself. With stat a link would be saved as the file it points to,
    // and restore would put a plain file in its place.
    if (::lstat(path.c_str(), &status) != 0) {
        // A missing path is a state to restore, not an error, so an absent result from here means
        // only failure.
        if (errno == ENOENT) return snapshot;
        error = systemError("cannot inspect " + path, errno);
        return std::nullopt;
    }
    if (S_ISLNK(status.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        // readlink adds no terminating null, so the target is taken by the returned length.
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            error = systemError("cannot read the link " + path, errno);
            return std::nullopt;
        }
        snapshot.kind = Snapshot::Kind::SymbolicLink;
        snapshot.linkTarget.assign(target.data(), static_cast<std::size_t>(length));
        return snapshot;
    }
    // The size is checked before the content is loaded; a file of exactly 1 MiB still passes.
    if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) > kMaxResolverFileBytes) {
        error = path + " is not a regular file of a resolver configuration";
        return std::nullopt;
    }
    auto content = read(path);
    if (!content) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    snapshot.kind = Snapshot::Kind::Regular;
    snapshot.content = std::move(*content);
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    snapshot.mode = status.st_mode & 07777;
    return snapshot;
}

std::optional<std::string> ResolverConfigFile::read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file sets a fail bit on content, not on file, so it gives an empty string and not
    // an absent result.
    if (file.bad()) return std::nullopt;
    return content.str();
}

bool ResolverConfigFile::replace(const std::string& path, const std::string& content, std::string& error) {
    return writeRegular(path, content, kResolverFileMode, error);
}

bool ResolverConfigFile::restore(const std::string& path, const Snapshot& snapshot, std::string& error) {
    switch (snapshot.kind) {
        case Snapshot::Kind::Absent:
            // A path that is already gone counts as restored, so a second call succeeds too.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
            error = systemError("cannot remove " + path, errno);
            return false;
        case Snapshot::Kind::SymbolicLink:
            return replaceWithLink(path, snapshot.linkTarget, error);
        // The mask only takes bits away: 0755 is restored as 0644, while 0600 stays 0600.
        case Snapshot::Kind::Regular:
            // A resolver file is plain text for everyone to read: never executable, set-id or writable by others.
            return writeRegular(path, snapshot.content, snapshot.mode & kResolverFileMode, error);
    }
    return false;
}

}  // namespace Os
