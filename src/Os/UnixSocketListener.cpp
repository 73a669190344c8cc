/*
 * Binds a socket file, listens on it and hands out waiting clients one at a time as non-blocking
 * connections. open works in a fixed order: directory, stale file check, bind, ownership and mode,
 * then listen. Once bind has made the file, its device and inode are stored, and close compares
 * them before unlinking, so that a listener removes only the file it made. Descriptor -1 marks a
 * listener with nothing to close, which is how a moved-from one leaves the file alone.
 */
#include "Os/UnixSocketListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Os/DirectoryCreator.h"

namespace Os {
namespace {

// Room for a burst of connects while the server thread is busy with a request.
constexpr int kListenBacklog = 128;

// Returns true when bind can use the path: nothing is there, or a socket file was found to which
// connecting failed and which has been removed. bind fails on an existing path, so a file left by
// a dead server must go first.
bool prepareSocketPath(const std::string& path, std::string& error) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at this path counts as not a socket and is
    // refused.
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return true;
        error = "cannot inspect " + path + ": " + std::generic_category().message(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
    }
    std::string connectError;
    // The trial connection is a temporary and closes at once; a running server sees a client that
    // connects and leaves.
    if (UnixSocketConnection::connectTo(path, connectError)) {
        error = "another server already answers on " + path;
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove stale socket " + path + ": " + std::generic_category().message(errno);
        return false;
    }
    return true;
}

}  // namespace

std::optional<UnixSocketListener> UnixSocketListener::open(const UnixSocketListenerOptions& options,
                                                           std::string& error) {
    sockaddr_un address{};
    if (options.path.empty() || options.path.size() >= sizeof(address.sun_path)) {
        error = "socket path is empty or too long: " + options.path;
        return std::nullopt;
    }
    const std::string directory = std::filesystem::path(options.path).parent_path().string();
    if (!directory.empty() && !DirectoryCreator::createPath(directory, options.directoryMode, "", error)) {
        return std::nullopt;
    }
    if (!prepareSocketPath(options.path, error)) return std::nullopt;

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        error = std::string("socket: ") + std::generic_category().message(errno);
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, options.path.c_str(), options.path.size() + 1);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = "bind " + options.path + ": " + std::generic_category().message(errno);
        ::close(descriptor);
        return std::nullopt;
    }
    struct stat status {};
    // Taken from the path, as fstat on a socket descriptor describes the socket and not its file.
    if (stat(options.path.c_str(), &status) != 0) {
        error = "stat " + options.path + ": " + std::generic_category().message(errno);
        ::close(descriptor);
        return std::nullopt;
    }
    // From here on the destructor removes the file again.
    UnixSocketListener listener(descriptor, options.path, status.st_dev, status.st_ino);
    // chown leaves an id of -1 unchanged, so either owner or group can be set alone.
    if ((options.owner || options.group) && chown(options.path.c_str(), options.owner.value_or(static_cast<uid_t>(-1)),
                                                  options.group.value_or(static_cast<gid_t>(-1))) != 0) {
        error = "chown " + options.path + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    if (chmod(options.path.c_str(), options.socketMode) != 0) {
        error = "chmod " + options.path + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    // Clients are refused until listen, so none can connect before the owner and mode above are in
    // place.
    if (::listen(descriptor, kListenBacklog) != 0) {
        error = "listen " + options.path + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    return listener;
}

UnixSocketListener::UnixSocketListener(int descriptor, std::string path, dev_t device, ino_t inode)
    : descriptor_(descriptor), path_(std::move(path)), device_(device), inode_(inode) {}

UnixSocketListener::UnixSocketListener(UnixSocketListener&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
    other.descriptor_ = -1;
    other.path_.clear();
}

UnixSocketListener& UnixSocketListener::operator=(UnixSocketListener&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        other.descriptor_ = -1;
        other.path_.clear();
    }
    return *this;
}

UnixSocketListener::~UnixSocketListener() { close(); }

void UnixSocketListener::close() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
    struct stat status {};
    // The file is removed only when the path still leads to the device and inode recorded in open;
    // a file with another inode is left in place.
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        unlink(path_.c_str());
    }
}

UnixSocketListener::AcceptResult UnixSocketListener::acceptPending() {
    AcceptResult result;
    while (true) {
        // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so it is asked for
        // here; the timed calls of UnixSocketConnection need it.
        const int descriptor = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            result.status = AcceptStatus::Accepted;
            result.connection = UnixSocketConnection(descriptor);
            return result;
        }
        if (errno == EINTR) continue;
        // A client that gave up before we accepted it is no failure of the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return result;
        result.status = AcceptStatus::Failed;
        result.error = errno;
        return result;
    }
}

}  // namespace Os
