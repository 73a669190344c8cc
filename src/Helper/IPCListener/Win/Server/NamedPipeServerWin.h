#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ReadinessWaiter.h"
#include "Os/UnixSocketConnection.h"
#include "Os/UnixSocketListener.h"

// The helper's end of the command socket. It owns the framing, the length cap, the caller check and
// the time limits; the message handler owns the commands. One server thread does the accepting and
// reading; each connection's request is answered on a thread of its own, so a slow request holds only its
// own connection (the handler serialises what must be), and a connection's requests are answered in arrival
// order. Idle connections cost nothing, so a connected program does not keep other callers out; when every
// slot is taken, the connection that has been idle longest is closed to make room. One user holds at most half
// the slots; room is kept that others' busy connections cannot take: root, and a user holding no connection,
// always get one, the user holding the most giving up its newest. A frame that is not complete within the read
// time limit closes only its own connection, and a connection whose frames keep trickling, so that part of one
// has been waiting longer than that limit, counts as idle when room is needed.
class NamedPipeServerWin {
public:
    // caller: who sent the request, as the kernel recorded it when the connection was made.
    using MessageHandler =
        std::function<void(const Os::PeerCredentials& caller, const std::u16string& request, std::u16string& response)>;

    static constexpr int kFrameReadTimeoutMs = 5000;
    static constexpr int kReplyWriteTimeoutMs = 5000;
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::size_t kMaxConnectionsPerUser = kMaxConnections / 2;
    static constexpr std::size_t kReadChunkBytes = 65536;

    // Callers must be root or members of allowedGroup; with allowedUser, root or that user only, and the socket
    // file is that user's.
    NamedPipeServerWin(std::string socketPath, std::string allowedGroup, std::optional<uid_t> allowedUser = {});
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
        ClientConnection(Os::UnixSocketConnection socket, Os::PeerCredentials caller)
            : socket(std::move(socket)), caller(caller), lastActivity(std::chrono::steady_clock::now()) {}

        Os::UnixSocketConnection socket;
        Os::PeerCredentials caller;
        std::string received;
        // Set while a frame has begun to arrive and is not complete.
        std::optional<std::chrono::steady_clock::time_point> frameDeadline;
        // Since when bytes of a request have been waiting without a break, over however many frames.
        std::optional<std::chrono::steady_clock::time_point> pendingSince;
        // When the connection was accepted or last answered a request.
        std::chrono::steady_clock::time_point lastActivity;
        // Answers one request; while it runs, the server thread leaves the connection alone.
        std::thread answerer;
        std::atomic<bool> answering{false};
        // Set by the answerer when the reply could not be written.
        bool answerFailed = false;
        // Closed to make room while its answer ran: it holds no slot and goes once the answer has ended.
        bool closing = false;
    };
    using Clients = std::list<ClientConnection>;

    void listenLoop();
    void acceptPendingClients();
    bool isCallerAllowed(const Os::PeerCredentials& peer) const;
    std::string allowedCallers() const;
    // Whether the newcomer may have a connection, closing another to make room; false (logged) when it may not.
    bool makeRoomFor(const Os::PeerCredentials& newcomer, const std::string& who);
    // Connections holding a slot, of the user when one is given.
    std::size_t connectionsHeld(std::optional<uid_t> user = std::nullopt) const;
    // Closes the connection idle longest, of the user when one is given; false when every such connection is
    // at work: answering, or holding bytes of a request that have waited less than the read time limit.
    bool dropLongestIdleClient(const std::string& newcomer, std::optional<uid_t> user = std::nullopt);
    // Closes the newest connection of the user other than the newcomer's and root holding the most; false when
    // there is none.
    bool dropNewestOfBusiestUser(const std::string& newcomer, const Os::PeerCredentials& caller);
    // Closes the connection, or, while its answer runs, ends its socket and lets it go once the answer ended.
    void dropForRoom(Clients::iterator client, const std::string& newcomer, const std::string& why);
    // Reads what has arrived and starts answering; false when the connection must close.
    bool serviceClient(ClientConnection& client);
    // Starts answering the first complete request received; false when the connection must close.
    bool startNextAnswer(ClientConnection& client);
    void answer(ClientConnection& client, std::u16string request);
    // Joins the answerers that are done and starts on what their connections sent meanwhile.
    void collectFinishedAnswers();
    std::u16string callHandler(const Os::PeerCredentials& caller, const std::u16string& request);
    std::optional<std::chrono::milliseconds> timeUntilNextDeadline() const;
    void closeExpiredClients();

    std::string pipeName;
    std::string allowedGroup;
    std::optional<gid_t> allowedGroupId;
    std::optional<uid_t> allowedUser;
    std::optional<Os::UnixSocketListener> listener;
    // A list: answerers hold their connection by reference while others come and go.
    Clients clients;
    MessageHandler messageHandler;
    Os::ReadinessWaiter waiter;
    std::atomic<bool> running{false};
    std::thread serverThread;
};
