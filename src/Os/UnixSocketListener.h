#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Os/UnixSocketConnection.h"

namespace Os {

struct UnixSocketListenerOptions {
    std::string path;
    mode_t socketMode = 0660;
    // Owner and group of the socket file; left as the creator's when absent.
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    // Mode of the socket's directory when it has to be created; an existing directory is left alone.
    mode_t directoryMode = 0755;
};

// A listening AF_UNIX stream socket bound to a path. The socket file is removed on destruction.
class UnixSocketListener {
public:
    enum class AcceptStatus { Accepted, NonePending, Failed };
    struct AcceptResult {
        AcceptStatus status = AcceptStatus::NonePending;
        int error = 0;
        UnixSocketConnection connection;
    };

    // Refuses to take over a path where another server still answers; removes a stale socket file.
    static std::optional<UnixSocketListener> open(const UnixSocketListenerOptions& options, std::string& error);

    UnixSocketListener(UnixSocketListener&& other) noexcept;
    UnixSocketListener& operator=(UnixSocketListener&& other) noexcept;
    UnixSocketListener(const UnixSocketListener&) = delete;
    UnixSocketListener& operator=(const UnixSocketListener&) = delete;
    ~UnixSocketListener();

    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }

    // Takes one waiting connection without blocking; the connection is non-blocking.
    AcceptResult acceptPending();

private:
    UnixSocketListener(int descriptor, std::string path, dev_t device, ino_t inode);
    void close();

    int descriptor_ = -1;
    std::string path_;
    // The socket file we created, so that we never remove a file another server put there since.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace Os
