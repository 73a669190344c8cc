/*
 * Runs a request/reply server on a Unix domain socket. After start, one server thread loops over
 * waiting, reading, expiring and accepting, while each complete request goes to a short-lived
 * answerer thread that calls the handler and writes the reply. A connection passes back and forth
 * between the two: the server thread touches its socket and buffer while no answerer is joinable,
 * and the answerer hands it back by clearing `answering` and waking the waiter. The client list is
 * changed by the server thread alone, so it needs no lock. stop() has to join that thread before
 * the listener may go.
 */
#include "Helper/IPCListener/Win/Server/NamedPipeServerWin.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <system_error>

#include "IPC/PipeFrame.h"
#include "Os/GroupDatabase.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr mode_t kSocketMode = 0660;
constexpr mode_t kOneUsersSocketMode = 0600;
constexpr mode_t kSocketDirectoryMode = 0755;
const std::u16string kInternalErrorReply = uR"({"error":"internal server error"})";
const std::u16string kNoHandlerReply = uR"({"error":"no handler"})";

// Gives the number and its text together, so ECONNRESET on Linux reads "104 (Connection reset by
// peer)".
std::string describeErrno(int error) {
    return std::to_string(error) + " (" + std::generic_category().message(error) + ")";
}

std::string describeIo(const Os::UnixSocketConnection::IoResult& result) {
    switch (result.status) {
        case Os::UnixSocketConnection::Status::Ok:
            return "ok";
        case Os::UnixSocketConnection::Status::Closed:
            return "connection closed by the client";
        case Os::UnixSocketConnection::Status::TimedOut:
            return "time limit passed";
        case Os::UnixSocketConnection::Status::Failed:
            // Failed is the one status that carries an errno worth printing, so it leaves the
            // switch for the line below.
            break;
    }
    return describeErrno(result.error);
}

}  // namespace

NamedPipeServerWin::NamedPipeServerWin(std::string socketPath, std::string allowedGroupName,
                                       std::optional<uid_t> allowedUserId)
    : pipeName(std::move(socketPath)), allowedGroup(std::move(allowedGroupName)), allowedUser(allowedUserId) {}

NamedPipeServerWin::~NamedPipeServerWin() { stop(); }

bool NamedPipeServerWin::open() {
    // Makes a second call harmless, which lets start() call open() whether or not the owner
    // already did.
    if (listener) return true;
    Os::UnixSocketListenerOptions options;
    if (allowedUser) {
        options.owner = allowedUser;
        options.socketMode = kOneUsersSocketMode;
    } else {
        // The name is resolved once, here. A group created later is not noticed until the listener
        // has been reset by stop() and opened again; until then isCallerAllowed finds no group id
        // and admits root alone.
        allowedGroupId = Os::GroupDatabase::groupIdByName(allowedGroup);
        if (!allowedGroupId) {
            CoreLogger::warning("Group " + allowedGroup + " does not exist; only root may use the pipe " + pipeName,
                                __FILE__, __LINE__);
        }
        options.group = allowedGroupId;
        options.socketMode = kSocketMode;
    }
    options.path = pipeName;
    options.directoryMode = kSocketDirectoryMode;
    std::string error;
    listener = Os::UnixSocketListener::open(options, error);
    if (!listener) {
        CoreLogger::error("Failed to create named pipe. Error: " + error, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("NamedPipeServerWin created pipe: " + pipeName, __FILE__, __LINE__);
    return true;
}

bool NamedPipeServerWin::start(MessageHandler handler) {
    // The thread stays joinable even when listenLoop has ended by itself after a wait error or an
    // exception, so a restart is refused until stop() has joined it.
    if (serverThread.joinable()) {
        CoreLogger::error("NamedPipeServerWin is already running on " + pipeName, __FILE__, __LINE__);
        return false;
    }
    if (!open()) return false;
    // The handler and `running` must be set before the thread exists: the loop tests `running` at
    // once, and answerers read the handler without a lock.
    messageHandler = std::move(handler);
    running = true;
    serverThread = std::thread(&NamedPipeServerWin::listenLoop, this);
    return true;
}

void NamedPipeServerWin::stop() {
    // The flag is cleared before the wake-up, so that the loop, once woken, sees it and leaves. In
    // the other order it could wake, find `running` still true and go back to waiting, leaving
    // join() stuck. The join also lasts as long as any handler call still in progress.
    running = false;
    if (serverThread.joinable()) {
        waiter.wakeUp();
        serverThread.join();
    }
    // Comes after the join because the loop dereferences `listener` on each pass.
    listener.reset();
}

// One pass collects ended answers, waits, reads, expires, erases and then accepts. An exception is
// caught here because one leaving a thread function would terminate the process.
void NamedPipeServerWin::listenLoop() {
    try {
        while (running) {
            // Runs before the descriptors are gathered, so that a connection whose answer has just
            // ended is watched again in this same pass.
            collectFinishedAnswers();
            std::vector<int> descriptors{listener->descriptor()};
            std::vector<ClientConnection*> waited;
            for (auto& client : clients) {
                // A connection being answered is left out: its unread bytes would make every wait
                // return at once, and reading would touch a connection the answerer is using.
                // Further requests stay in the socket until the reply is done.
                if (client.answerer.joinable() || !client.socket.isOpen()) continue;
                descriptors.push_back(client.socket.descriptor());
                waited.push_back(&client);
            }
            const auto ready = waiter.wait(descriptors, timeUntilNextDeadline());
            if (!ready.ok) {
                CoreLogger::error("NamedPipeServerWin cannot wait for clients: " + ready.error, __FILE__, __LINE__);
                break;
            }
            if (!running) break;
            for (std::size_t i = 0; i < waited.size(); ++i) {
                // Slot 0 of `readable` belongs to the listener, so client i is found at i + 1. The
                // pointers in `waited` are still valid because nothing has been erased since they
                // were taken.
                if (ready.readable[i + 1] && !serviceClient(*waited[i])) waited[i]->socket.close();
            }
            // Checked after reading, so a frame whose last bytes have arrived by the deadline's
            // wake-up is still answered instead of being timed out.
            closeExpiredClients();
            // Erasing comes before accepting, so that closed connections no longer count against
            // the limits in makeRoomFor. An entry with a joinable answerer must stay, since that
            // thread holds a reference to it.
            std::erase_if(clients, [](const ClientConnection& client) {
                return !client.socket.isOpen() && !client.answerer.joinable();
            });
            // Accepting is last because it may erase clients to make room, which would leave
            // dangling pointers in `waited`.
            if (ready.readable[0]) acceptPendingClients();
        }
    } catch (const std::exception& exception) {
        CoreLogger::error(std::string("NamedPipeServerWin stopped by an exception: ") + exception.what(), __FILE__,
                          __LINE__);
    }
    // Every answerer is joined before the list is cleared: destroying a joinable std::thread
    // terminates the process, and a running one still uses its list entry.
    for (auto& client : clients) {
        if (client.answerer.joinable()) client.answerer.join();
    }
    clients.clear();
}

// Besides joining, this starts requests that are already buffered. If one read brought frames A
// and B, serviceClient starts A and B stays in `received`; the socket may never become readable
// again for B, so it has to be picked up here.
void NamedPipeServerWin::collectFinishedAnswers() {
    for (auto& client : clients) {
        if (!client.answerer.joinable() || client.answering) continue;
        client.answerer.join();
        // The order of the tests matters: a connection that was dropped for room or whose reply
        // failed is closed without starting the next buffered request.
        if (client.closing || client.answerFailed || !startNextAnswer(client)) client.socket.close();
    }
}

// Takes connections until none is pending. Credentials and permission are checked before
// makeRoomFor, so a caller that is refused for who it is never costs another client its
// connection.
void NamedPipeServerWin::acceptPendingClients() {
    while (true) {
        auto accepted = listener->acceptPending();
        if (accepted.status == Os::UnixSocketListener::AcceptStatus::NonePending) return;
        if (accepted.status == Os::UnixSocketListener::AcceptStatus::Failed) {
            CoreLogger::error("Failed to connect to named pipe. Error: " + describeErrno(accepted.error), __FILE__,
                              __LINE__);
            return;
        }
        std::string error;
        const auto peer = accepted.connection.peerCredentials(error);
        if (!peer) {
            CoreLogger::warning("Refusing pipe client whose credentials cannot be read: " + error, __FILE__, __LINE__);
            continue;
        }
        const std::string who = "pid " + std::to_string(peer->pid) + ", uid " + std::to_string(peer->uid);
        if (!isCallerAllowed(*peer)) {
            CoreLogger::warning("Refusing pipe client (" + who + "): neither root nor " + allowedCallers(), __FILE__,
                                __LINE__);
            continue;
        }
        if (!makeRoomFor(*peer, who)) continue;
        CoreLogger::info("NamedPipeServerWin connected client on pipe: " + pipeName + " (" + who + ")", __FILE__,
                         __LINE__);
        clients.emplace_back(std::move(accepted.connection), *peer);
    }
}

// Applies the limits in order. A non-root user at 8 connections must give up an idle one of its
// own, which also leaves the total below 16. When all 16 are taken, root or a user holding none
// displaces the busiest user's newest connection; anyone else, or a failed attempt at that, needs
// a connection that is idle. With uids 1000 and 1001 holding 8 each, a first connection from uid
// 1002 closes the newest one of uid 1000.
bool NamedPipeServerWin::makeRoomFor(const Os::PeerCredentials& newcomer, const std::string& who) {
    const std::size_t usersOwn = connectionsHeld(newcomer.uid);
    if (!newcomer.isRoot() && usersOwn >= kMaxConnectionsPerUser && !dropLongestIdleClient(who, newcomer.uid)) {
        CoreLogger::warning("Refusing pipe client (" + who + "): its user holds " +
                                std::to_string(kMaxConnectionsPerUser) + " busy connections already",
                            __FILE__, __LINE__);
        return false;
    }
    if (connectionsHeld() < kMaxConnections) return true;
    // Room that others' busy connections cannot take: root and a user holding none always get one.
    if ((newcomer.isRoot() || usersOwn == 0) && dropNewestOfBusiestUser(who, newcomer)) return true;
    if (dropLongestIdleClient(who)) return true;
    CoreLogger::warning(
        "Refusing pipe client (" + who + "): " + std::to_string(kMaxConnections) + " clients are connected already",
        __FILE__, __LINE__);
    return false;
}

std::size_t NamedPipeServerWin::connectionsHeld(std::optional<uid_t> user) const {
    return static_cast<std::size_t>(std::count_if(
        clients.begin(), clients.end(),
        [user](const ClientConnection& client) { return !client.closing && (!user || client.caller.uid == *user); }));
}

// Compares the moments at which the connections fell idle and takes the earliest; on a tie the one
// accepted first goes.
bool NamedPipeServerWin::dropLongestIdleClient(const std::string& newcomer, std::optional<uid_t> user) {
    const auto now = std::chrono::steady_clock::now();
    // When the connection stopped working: its last answer, or the moment its waiting bytes outlasted a frame's
    // time limit; nothing while it works.
    const auto idleSince =
        [now](const ClientConnection& client) -> std::optional<std::chrono::steady_clock::time_point> {
        if (client.closing || client.answerer.joinable()) return std::nullopt;
        if (!client.pendingSince) return client.lastActivity;
        // Example with the 5000 ms limit: bytes waiting since t=0 count as work up to t=5000, and
        // at t=6000 the connection counts as idle since 5000, not since 0. A quiet connection last
        // active at t=4000 would then be dropped before it.
        const auto overdue = *client.pendingSince + std::chrono::milliseconds(kFrameReadTimeoutMs);
        if (overdue > now) return std::nullopt;
        return overdue;
    };
    auto longestIdle = clients.end();
    std::optional<std::chrono::steady_clock::time_point> longestIdleSince;
    for (auto client = clients.begin(); client != clients.end(); ++client) {
        if (user && client->caller.uid != *user) continue;
        const auto since = idleSince(*client);
        if (since && (!longestIdleSince || *since < *longestIdleSince)) {
            longestIdle = client;
            longestIdleSince = since;
        }
    }
    if (longestIdle == clients.end()) return false;
    dropForRoom(longestIdle, newcomer, "idle longest");
    return true;
}

bool NamedPipeServerWin::dropNewestOfBusiestUser(const std::string& newcomer, const Os::PeerCredentials& caller) {
    std::map<uid_t, std::size_t> held;
    for (const auto& client : clients) {
        if (!client.closing && !client.caller.isRoot() && client.caller.uid != caller.uid) ++held[client.caller.uid];
    }
    // The map is ordered by uid and max_element returns the first maximum, so between users
    // holding equally many the lowest uid gives way.
    const auto busiest = std::max_element(held.begin(), held.end(),
                                          [](const auto& one, const auto& other) { return one.second < other.second; });
    if (busiest == held.end()) return false;
    auto newest = clients.end();
    for (auto client = clients.begin(); client != clients.end(); ++client) {
        // Connections are appended as they are accepted, so the last match is the newest. There is
        // at least one match, because `busiest` was counted from the same connections.
        if (!client->closing && client->caller.uid == busiest->first) newest = client;
    }
    // Closed connections whose answers still run are bounded too: a newcomer may not leave more of them waiting.
    const auto closing =
        std::count_if(clients.begin(), clients.end(), [](const auto& client) { return client.closing; });
    // An answering connection that is dropped lives on as `closing`, with its thread, until the
    // handler returns. Once 16 of those exist, a non-root newcomer cannot add another; a newest
    // connection with no answerer is erased at once and needs no such bound.
    if (newest->answerer.joinable() && !caller.isRoot() && static_cast<std::size_t>(closing) >= kMaxConnections) {
        return false;
    }
    dropForRoom(newest, newcomer, "the newest of the user holding the most");
    return true;
}

void NamedPipeServerWin::dropForRoom(Clients::iterator client, const std::string& newcomer, const std::string& why) {
    CoreLogger::warning("Closing the pipe client (pid " + std::to_string(client->caller.pid) + ", uid " +
                            std::to_string(client->caller.uid) + "), " + why + ", to make room for a new client (" +
                            newcomer + ")",
                        __FILE__, __LINE__);
    // With no answerer nothing else refers to the entry, so it can be erased now. Otherwise it
    // must outlive the thread: the socket is shut down, and collectFinishedAnswers closes it after
    // the join.
    if (!client->answerer.joinable()) {
        clients.erase(client);
        return;
    }
    client->socket.shutDown();
    client->closing = true;
}

// A configured user replaces the group test altogether, so group members are then refused. With
// neither a user nor a known group, root alone passes.
bool NamedPipeServerWin::isCallerAllowed(const Os::PeerCredentials& peer) const {
    if (peer.isRoot()) return true;
    if (allowedUser) return peer.uid == *allowedUser;
    return allowedGroupId && peer.isMemberOf(*allowedGroupId);
}

std::string NamedPipeServerWin::allowedCallers() const {
    if (allowedUser) return "uid " + std::to_string(*allowedUser);
    return "a member of group " + allowedGroup;
}

bool NamedPipeServerWin::serviceClient(ClientConnection& client) {
    const auto read = client.socket.readAvailable(client.received, kReadChunkBytes);
    if (read.status == Os::UnixSocketConnection::Status::Ok) return startNextAnswer(client);
    // A reset by the client is treated like an orderly close, so it is logged as an error only
    // when part of a request had already arrived.
    const bool disconnected = read.status == Os::UnixSocketConnection::Status::Closed || read.error == ECONNRESET;
    // Leaving between requests is how every client ends: no failure.
    if (disconnected && client.received.empty()) {
        CoreLogger::info("Client disconnected from pipe.", __FILE__, __LINE__);
        return false;
    }
    if (client.received.size() < PipeFrame::kHeaderBytes) {
        CoreLogger::error("Failed to read message length from pipe. Error: " + describeIo(read), __FILE__, __LINE__);
        if (disconnected) CoreLogger::info("Client disconnected from pipe.", __FILE__, __LINE__);
    } else {
        CoreLogger::error("Failed to read message body from pipe. Error: " + describeIo(read), __FILE__, __LINE__);
        if (disconnected) CoreLogger::info("Client disconnected during message read.", __FILE__, __LINE__);
    }
    return false;
}

// Takes at most one frame from the buffer, and must be called only while the connection has no
// answerer. True means keep the connection, whether an answer was started or more bytes are
// needed.
bool NamedPipeServerWin::startNextAnswer(ClientConnection& client) {
    if (client.received.size() >= PipeFrame::kHeaderBytes) {
        const std::uint32_t length = PipeFrame::readLength(client.received);
        // The length is checked as soon as the header is there, so an oversized frame is refused
        // without waiting for or buffering its body.
        switch (PipeFrame::checkLength(length)) {
            case PipeFrame::LengthProblem::Empty:
                CoreLogger::warning("Received empty message on pipe.", __FILE__, __LINE__);
                return false;
            case PipeFrame::LengthProblem::TooLarge:
                CoreLogger::error("Message too large received on pipe: " + std::to_string(length) + " bytes (max: 1MB)",
                                  __FILE__, __LINE__);
                return false;
            case PipeFrame::LengthProblem::Odd:
                CoreLogger::error("UTF-16 payload length is not even in bytes: " + std::to_string(length), __FILE__,
                                  __LINE__);
                return false;
            case PipeFrame::LengthProblem::None:
                break;
        }
        if (client.received.size() >= PipeFrame::kHeaderBytes + length) {
            std::u16string request =
                PipeFrame::decodeText(std::string_view(client.received).substr(PipeFrame::kHeaderBytes, length));
            client.received.erase(0, PipeFrame::kHeaderBytes + length);
            // The deadline belongs to the frame just removed, so leftover bytes get a new one
            // later. `pendingSince` survives while bytes remain, which is what lets a client that
            // keeps trickling frames count as idle.
            client.frameDeadline.reset();
            if (client.received.empty()) client.pendingSince.reset();
            if (!PipeFrame::isWellFormedUtf16(request)) {
                CoreLogger::error("Invalid UTF-16 data received in message.", __FILE__, __LINE__);
                return false;
            }
            // Drops a single terminator only. A request holding nothing but that terminator is
            // then empty and closes the connection.
            if (!request.empty() && request.back() == u'\0') request.pop_back();
            if (request.empty()) {
                CoreLogger::warning("Received empty request after trimming null terminator.", __FILE__, __LINE__);
                return false;
            }
            // Set before the thread starts. If the thread set it, collectFinishedAnswers could see
            // a joinable answerer with the flag still false and block the server thread in join()
            // for the whole answer.
            client.answering = true;
            client.answerer = std::thread(&NamedPipeServerWin::answer, this, std::ref(client), std::move(request));
            return true;
        }
    }
    if (client.received.empty()) {
        client.frameDeadline.reset();
        client.pendingSince.reset();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Set once per frame and not moved by later bytes, so sending a byte now and then does not
    // extend the time limit.
    if (!client.frameDeadline) client.frameDeadline = now + std::chrono::milliseconds(kFrameReadTimeoutMs);
    if (!client.pendingSince) client.pendingSince = now;
    return true;
}

// Runs on the answerer thread, which has the connection to itself until `answering` is cleared.
void NamedPipeServerWin::answer(ClientConnection& client, std::u16string request) {
    const std::string frame = PipeFrame::encode(callHandler(client.caller, request));
    const auto written = client.socket.writeAll(frame, std::chrono::milliseconds(kReplyWriteTimeoutMs));
    if (written.status != Os::UnixSocketConnection::Status::Ok) {
        // Fewer bytes written than the header has means that not even the length got through;
        // otherwise the body was cut short.
        const std::string failure = written.bytes < PipeFrame::kHeaderBytes
                                        ? "Failed to write response length to pipe. Error: "
                                        : "Failed to write response body to pipe. Error: ";
        CoreLogger::error(failure + describeIo(written), __FILE__, __LINE__);
        client.answerFailed = true;
    }
    client.lastActivity = std::chrono::steady_clock::now();
    // Cleared after the other fields are written, because the server thread joins and reads them
    // once it sees false. The wake-up has to follow: sent earlier, it could be used up while the
    // flag was still true, and the finished answer would wait for some other event.
    client.answering = false;
    waiter.wakeUp();
}

// Turns a missing handler or an exception into a fixed error reply, so the client still gets an
// answer and the connection stays usable. Whatever a throwing handler had put in `response` is
// discarded.
std::u16string NamedPipeServerWin::callHandler(const Os::PeerCredentials& caller, const std::u16string& request) {
    if (!messageHandler) {
        CoreLogger::error("No message handler set for NamedPipeServerWin.", __FILE__, __LINE__);
        return kNoHandlerReply;
    }
    std::u16string response;
    try {
        messageHandler(caller, request, response);
    } catch (const std::exception& exception) {
        CoreLogger::error(std::string("Exception in messageHandler: ") + exception.what(), __FILE__, __LINE__);
        return kInternalErrorReply;
    } catch (...) {
        CoreLogger::error("Exception in messageHandler: not a standard exception", __FILE__, __LINE__);
        return kInternalErrorReply;
    }
    return response;
}

std::optional<std::chrono::milliseconds> NamedPipeServerWin::timeUntilNextDeadline() const {
    std::optional<std::chrono::steady_clock::time_point> nearest;
    for (const auto& client : clients) {
        if (client.frameDeadline && (!nearest || *client.frameDeadline < *nearest)) nearest = client.frameDeadline;
    }
    if (!nearest) return std::nullopt;
    // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the deadline is
    // reached. A deadline already past gives 0, which makes the wait return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Connections being answered are not affected: their deadline was cleared when the request left
// the buffer. The sockets are only closed here; listenLoop erases the entries next.
void NamedPipeServerWin::closeExpiredClients() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& client : clients) {
        if (client.socket.isOpen() && client.frameDeadline && *client.frameDeadline <= now) {
            CoreLogger::error("Timed out reading a message from pipe client (pid " + std::to_string(client.caller.pid) +
                                  ") after " + std::to_string(kFrameReadTimeoutMs) + " ms; closing the connection.",
                              __FILE__, __LINE__);
            client.socket.close();
        }
    }
}
