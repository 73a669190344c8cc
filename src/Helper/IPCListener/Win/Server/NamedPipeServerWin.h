#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ReadinessWaiter.h"
#include "Os/UnixSocketConnection.h"
#include "Os/UnixSocketListener.h"

// The helper's end of the command socket. It owns the framing, the length cap, the caller check and
// the time limits; the message handler owns the commands. One server thread does all socket I/O and
// runs the handler for one request at a time, in arrival order. Idle connections cost nothing, so a
// connected program does not keep other callers out; when every slot is taken, the connection that has
// been idle longest is closed to make room, so idle connections never lock a caller out. A frame that is
// not complete within the read time limit closes only its own connection.
class NamedPipeServerWin {
public:
    // caller: who sent the request, as the kernel recorded it when the connection was made.
    using MessageHandler =
        std::function<void(const Os::PeerCredentials& caller, const std::u16string& request, std::u16string& response)>;

    static constexpr int kFrameReadTimeoutMs = 5000;
    static constexpr int kReplyWriteTimeoutMs = 5000;
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::size_t kReadChunkBytes = 65536;

    // Callers must be root or members of allowedGroup.
    NamedPipeServerWin(std::string socketPath, std::string allowedGroup);
    NamedPipeServerWin(const NamedPipeServerWin&) = delete;
    NamedPipeServerWin& operator=(const NamedPipeServerWin&) = delete;
    ~NamedPipeServerWin();

    // Takes the socket path; false (logged) when it cannot, for example because another helper answers
    // there. Clients that connect before start wait until the server thread takes them.
    bool open();
    // Starts the server thread, opening the socket first unless open() did; false (logged) on failure.
    bool start(MessageHandler handler);
    // Ends the server thread and waits for it, closes every connection and removes the socket.
    void stop();

    const std::string& socketPath() const { return pipeName; }

private:
    struct ClientConnection {
        Os::UnixSocketConnection socket;
        Os::PeerCredentials caller;
        std::string received;
        // Set while a frame has begun to arrive and is not complete.
        std::optional<std::chrono::steady_clock::time_point> frameDeadline;
        // When the connection was accepted or last answered a request.
        std::chrono::steady_clock::time_point lastActivity;
    };

    void listenLoop();
    void acceptPendingClients();
    bool isCallerAllowed(const Os::PeerCredentials& peer) const;
    // Closes the connection idle longest; false when every connection is in the middle of a frame.
    bool dropLongestIdleClient(const std::string& newcomer);
    // Reads what has arrived and answers every complete request; false when the connection must close.
    bool serviceClient(ClientConnection& client);
    // One complete frame's payload; false when the connection must close.
    bool handleFrame(ClientConnection& client, std::string_view payload);
    std::u16string callHandler(const Os::PeerCredentials& caller, const std::u16string& request);
    std::optional<std::chrono::milliseconds> timeUntilNextDeadline() const;
    void closeExpiredClients();

    std::string pipeName;
    std::string allowedGroup;
    std::optional<gid_t> allowedGroupId;
    std::optional<Os::UnixSocketListener> listener;
    std::vector<ClientConnection> clients;
    MessageHandler messageHandler;
    Os::ReadinessWaiter waiter;
    std::atomic<bool> running{false};
    std::thread serverThread;
};
