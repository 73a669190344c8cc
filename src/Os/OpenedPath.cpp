/*
 * Walks an absolute path from / with one openat2 per component, holding only the latest
 * descriptor. Each step goes through child, which opens the entry relative to its parent, refuses
 * links and judges owner and mode. Two verdicts travel along: one for the path as an end point,
 * one for it as a folder on the way to something else; the second is handed down, so one bad
 * folder taints everything below it. has and readFile then work from the descriptor and not from
 * the path text.
 */
#include "Os/OpenedPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Os/RegularFileRead.h"

namespace Os {
namespace {

std::string describe(int error) { return std::generic_category().message(error); }

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Why a component with this status makes a path not root's alone, or empty. onTheWay: other components follow it.
std::string judge(const std::string& path, const struct stat& status, bool onTheWay) {
    if (status.st_uid != 0) return path + " is not owned by root";
    const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool stickyFolder = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    // A root-owned /tmp with mode 1777 passes as a folder on the way but not as the end of the
    // path. Without the sticky bit, others could replace entries in it, so mode 777 fails both
    // ways.
    if (othersMayWrite && !(onTheWay && stickyFolder)) return path + " is writable by users other than root";
    return {};
}

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

OpenedPath::OpenedPath(int descriptor, std::string path, std::string whyNotRootOnly, std::string whyNotOnTheWay)
    : descriptor_(descriptor),
      path_(std::move(path)),
      whyNotRootOnly_(std::move(whyNotRootOnly)),
      whyNotOnTheWay_(std::move(whyNotOnTheWay)) {}

OpenedPath::OpenedPath(OpenedPath&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      whyNotRootOnly_(std::move(other.whyNotRootOnly_)),
      whyNotOnTheWay_(std::move(other.whyNotOnTheWay_)) {}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
    // Assigning to itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        whyNotRootOnly_ = std::move(other.whyNotRootOnly_);
        whyNotOnTheWay_ = std::move(other.whyNotOnTheWay_);
    }
    return *this;
}

OpenedPath::~OpenedPath() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<OpenedPath> OpenedPath::open(const std::string& path, std::string& error) {
    if (path.empty() || path.front() != '/') {
        error = path + " is not an absolute path";
        return std::nullopt;
    }
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (root < 0 || ::fstat(root, &status) != 0) {
        // The message is built before the close, which may change errno.
        error = "cannot open /: " + describe(errno);
        if (root >= 0) ::close(root);
        return std::nullopt;
    }
    // The root folder gets both verdicts like any other component; for the path "/" the loop finds
    // no name and this is the result.
    std::optional<OpenedPath> current = OpenedPath(root, "/", judge("/", status, false), judge("/", status, true));
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        // Doubled, leading and trailing slashes give empty names: "/etc//ssh/" opens etc and then
        // ssh.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            error = path + " names a parent folder (..)";
            return std::nullopt;
        }
        // The child is opened while its parent is still open; the assignment then closes the
        // parent's descriptor.
        current = current->child(name, error);
        if (!current) return std::nullopt;
    }
    return current;
}

int OpenedPath::openEntry(const std::string& name, int flags) const {
    if (!isOneName(name)) {
        // Set by hand because no system call has run, and callers build their message from errno.
        errno = EINVAL;
        return -1;
    }
    // One component at a time, so that every folder on the way is judged by its own descriptor.
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
    // These apply to the whole resolution, whereas O_NOFOLLOW covers just the last component. With
    // O_PATH and O_NOFOLLOW together, openat2 still hands out a descriptor for a final link, which
    // child relies on to name it in the error.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, descriptor_, name.c_str(), &how, sizeof how));
}

std::optional<OpenedPath> OpenedPath::child(const std::string& name, std::string& error) const {
    const std::string path = joined(path_, name);
    // O_PATH with O_NOFOLLOW opens a link itself, which fstat then shows for what it is.
    const int descriptor = openEntry(name, O_PATH);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
        error = "cannot open " + path + ": " + describe(errno);
        if (descriptor >= 0) ::close(descriptor);
        return std::nullopt;
    }
    if (S_ISLNK(status.st_mode)) {
        ::close(descriptor);
        error = path + " is a link";
        return std::nullopt;
    }
    // A verdict against a parent folder outweighs the entry's own: a root-owned file with mode 644
    // below a folder of another user is still not root's alone, and the message names that folder.
    const std::string way = whyNotOnTheWay_;
    return OpenedPath(descriptor, path, way.empty() ? judge(path, status, false) : way,
                      way.empty() ? judge(path, status, true) : way);
}

bool OpenedPath::status(struct stat& status) const { return ::fstat(descriptor_, &status) == 0; }

bool OpenedPath::has(const std::string& name) const {
    struct stat status {};
    // A link counts as present even when its target is missing; a failing lookup counts as absent.
    return isOneName(name) && ::fstatat(descriptor_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> OpenedPath::readFile(const std::string& name, std::size_t maxBytes,
                                                std::string& error) const {
    const std::string path = joined(path_, name);
    // O_NONBLOCK: a FIFO put in the file's place must not hold the reader at the open.
    const int descriptor = openEntry(name, O_RDONLY | O_NONBLOCK);
    if (descriptor < 0) {
        // An empty error lets the caller tell a missing file from one that could not be opened.
        error = errno == ENOENT ? std::string() : "cannot open " + path + ": " + describe(errno);
        return std::nullopt;
    }
    std::optional<std::string> content = readRegularFile(descriptor, path, maxBytes, error);
    ::close(descriptor);
    return content;
}

}  // namespace Os
