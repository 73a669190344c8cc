#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Os {

// The client end of an AF_UNIX stream socket (the helper's command socket). Failures come back as errno
// values; an orderly close by the peer reads as EPIPE, the same "peer gone" as a write into a closed socket.
class LocalSocketClient {
public:
    LocalSocketClient() = default;
    ~LocalSocketClient();
    LocalSocketClient(const LocalSocketClient&) = delete;
    LocalSocketClient& operator=(const LocalSocketClient&) = delete;

    // 0 when connected, else errno: ENOENT no socket, ECONNREFUSED nobody listens, EACCES refused,
    // EAGAIN the listener did not take the connection within the limit.
    int connect(const std::string& path, std::chrono::milliseconds connectLimit);
    bool isOpen() const { return descriptor_ >= 0; }
    void close();

    // Reads and writes block without a limit. Writes never raise SIGPIPE.
    int writeAll(const void* data, std::size_t size);
    // Fills size bytes; received tells how many arrived before a failure.
    int readExact(void* data, std::size_t size, std::size_t& received);
    // Looks at the connection without consuming anything: 0 while it is usable (nothing to read or data
    // waiting), EPIPE when the peer has closed it, else the socket's error.
    int peekError() const;
    // The process that created the listening socket, as the kernel recorded it.
    std::optional<pid_t> peerProcessId() const;

private:
    int descriptor_ = -1;
};

}  // namespace Os
