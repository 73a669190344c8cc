#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Os {

// Who is at the other end of a local socket, as the kernel recorded it when the peer connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> supplementaryGroups;

    bool isRoot() const { return uid == 0; }
    bool isMemberOf(gid_t group) const;
};

// One connected AF_UNIX stream socket, non-blocking. Closed on destruction.
class UnixSocketConnection {
public:
    enum class Status { Ok, Closed, TimedOut, Failed };
    struct IoResult {
        Status status = Status::Ok;
        int error = 0;  // errno when Failed
        std::size_t bytes = 0;
    };

    UnixSocketConnection() = default;
    explicit UnixSocketConnection(int descriptor);
    UnixSocketConnection(UnixSocketConnection&& other) noexcept;
    UnixSocketConnection& operator=(UnixSocketConnection&& other) noexcept;
    UnixSocketConnection(const UnixSocketConnection&) = delete;
    UnixSocketConnection& operator=(const UnixSocketConnection&) = delete;
    ~UnixSocketConnection();

    static std::optional<UnixSocketConnection> connectTo(const std::string& path, std::string& error);

    bool isOpen() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    void close();
    // Ends both directions at once, also for a thread reading or writing it meanwhile, which then sees it closed;
    // the descriptor stays open until close().
    void shutDown();

    std::optional<PeerCredentials> peerCredentials(std::string& error) const;

    // Appends what has already arrived, at most maxBytes, without waiting (Ok with 0 bytes when nothing).
    IoResult readAvailable(std::string& buffer, std::size_t maxBytes);
    // Reads exactly size bytes unless the peer closes, an error occurs or the time limit passes.
    IoResult readExact(char* data, std::size_t size, std::chrono::milliseconds timeout);
    IoResult writeAll(std::string_view data, std::chrono::milliseconds timeout);

private:
    // Waits for the given poll events until the deadline; false when it passed.
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline, IoResult& result) const;

    int descriptor_ = -1;
};

}  // namespace Os
