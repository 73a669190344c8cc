/*
 * Accepts connections on a Unix socket in one thread and gives each connection a thread of its
 * own, which loops over reading a frame, recording its text and sending back the framed answer.
 * The mutex guards the recorded requests, the responder and the descriptor list, which test
 * threads use as well. The destructor ends the threads by shutting their sockets down, since they
 * otherwise block in accept or recv.
 */
#include "FakeHelperServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "IPC/PipeFrame.h"

namespace QuillmereTest {
namespace {

bool readExact(int descriptor, char* data, std::size_t size) {
    // A stream may deliver a frame in pieces: for 10 bytes, recv can return 6 and then 4. Zero
    // means the peer closed, and ends the read like an error; a size of zero succeeds without a
    // call.
    for (std::size_t done = 0; done < size;) {
        const ssize_t count = ::recv(descriptor, data + done, size - done, 0);
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(int descriptor, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
        // default end the test process.
        const ssize_t count = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

FakeHelperServer::FakeHelperServer(std::string socketPath, Responder responder)
    : path(std::move(socketPath)), responder(std::move(responder)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 8) != 0) {
        throw std::runtime_error("FakeHelperServer: cannot listen on " + path);
    }
    // Started last, once the socket listens, so a client can connect as soon as the constructor
    // returns.
    thread = std::thread([this] { serve(); });
}

FakeHelperServer::~FakeHelperServer() {
    ::shutdown(listener, SHUT_RDWR);
    // After this join no connection can be added, so the loops below see them all.
    thread.join();
    {
        const std::lock_guard lock(mutex);
        for (const int descriptor : connections) ::shutdown(descriptor, SHUT_RDWR);
    }
    // Joined without the mutex, which a connection thread may still need to record its request.
    for (auto& connectionThread : connectionThreads) connectionThread.join();
    for (const int descriptor : connections) ::close(descriptor);
    ::close(listener);
    ::unlink(path.c_str());
}

std::vector<std::u16string> FakeHelperServer::requests() const {
    const std::lock_guard lock(mutex);
    return recorded;
}

std::vector<std::u16string> FakeHelperServer::requestsStartingWith(const std::u16string& prefix) const {
    std::vector<std::u16string> matching;
    // Filters a copy; requests() takes the mutex itself, so holding it here would deadlock.
    for (const auto& request : requests()) {
        if (request.starts_with(prefix)) matching.push_back(request);
    }
    return matching;
}

std::size_t FakeHelperServer::connectionCount() const {
    const std::lock_guard lock(mutex);
    return connections.size();
}

void FakeHelperServer::setResponder(Responder newResponder) {
    // A request that has already copied the old responder is still answered by it.
    const std::lock_guard lock(mutex);
    responder = std::move(newResponder);
}

void FakeHelperServer::serve() {
    for (;;) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) return;
        const std::lock_guard lock(mutex);
        connections.push_back(descriptor);
        // Closed in the destructor only, so a descriptor number is never reused under a running thread.
        connectionThreads.emplace_back([this, descriptor] {
            serveConnection(descriptor);
            ::shutdown(descriptor, SHUT_RDWR);
        });
    }
}

void FakeHelperServer::serveConnection(int descriptor) {
    for (;;) {
        std::string header(PipeFrame::kHeaderBytes, '\0');
        if (!readExact(descriptor, header.data(), header.size())) return;
        std::string payload(PipeFrame::readLength(header), '\0');
        if (payload.size() > PipeFrame::kMaxPayloadBytes || !readExact(descriptor, payload.data(), payload.size())) {
            return;
        }
        const std::u16string request = PipeFrame::decodeText(payload);
        Responder answer;
        {
            const std::lock_guard lock(mutex);
            // Recorded before the answer goes out, so a client that has its reply finds its
            // request in requests().
            recorded.push_back(request);
            // Copied so that it runs unlocked: a slow responder blocks no other connection, and
            // one may call requests() itself.
            answer = responder;
        }
        if (!writeAll(descriptor, PipeFrame::encode(answer(request)))) return;
    }
}

}  // namespace QuillmereTest
