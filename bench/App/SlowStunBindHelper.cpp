/*
 * Relays traffic between a program and the real helper over Unix sockets, and can delay one kind
 * of request on the way. listen() starts the accepting thread, which opens a helper connection for
 * each program that connects and hands the pair to two forwarding threads. The mutex guards the
 * lists of descriptors and threads as well as the stop flag's handshake. The destructor wakes
 * whatever blocks, joins the threads and only then closes the descriptors, so no forwarding thread
 * works on a number that has been closed or reused.
 */
#include "SlowStunBindHelper.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "IPC/PipeFrame.h"

namespace {

// A stream read may return only part of what was asked, so this loops until size bytes are in; end
// of stream counts as failure. Size 0 succeeds at once, which lets an empty payload through.
bool readExact(int descriptor, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(descriptor, data, size);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end
        // the whole process.
        const ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

int connectTo(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return descriptor;
    }
    if (descriptor >= 0) ::close(descriptor);
    return -1;
}

// The request's payload (UTF-16LE) begins with the command word.
bool isStunBind(std::string_view payload) {
    constexpr std::u16string_view kCommand = u"STUN_BIND ";
    // The ten characters take 20 bytes, low byte first, so 'S' must appear as 0x53 then 0.
    // Anything shorter is turned down before the loop indexes it.
    if (payload.size() < kCommand.size() * 2) return false;
    for (std::size_t i = 0; i < kCommand.size(); ++i) {
        if (payload[2 * i] != static_cast<char>(kCommand[i]) || payload[2 * i + 1] != 0) return false;
    }
    return true;
}

}  // namespace

SlowStunBindHelper::SlowStunBindHelper(std::string ownSocket, std::string helperSocket, std::chrono::milliseconds delay)
    : ownSocket_(std::move(ownSocket)), helperSocket_(std::move(helperSocket)), delay_(delay) {}

SlowStunBindHelper::~SlowStunBindHelper() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so that hold() cannot miss the notification between its check and
        // its wait, and so that acceptConnections() either has its pair in descriptors_ already or
        // sees the flag.
        stopping_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        for (const int descriptor : descriptors_) ::shutdown(descriptor, SHUT_RDWR);
    }
    stopped_.notify_all();
    // Only the accepting thread adds threads: once it has ended, the list stays as it is.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& thread : threads_) thread.join();
    for (const int descriptor : descriptors_) ::close(descriptor);
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(ownSocket_.c_str());
    }
}

bool SlowStunBindHelper::listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ownSocket_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(ownSocket_.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
        return false;
    }
    // The program runs as a user of its own.
    ::chmod(ownSocket_.c_str(), 0666);
    acceptor_ = std::thread([this] { acceptConnections(); });
    return true;
}

void SlowStunBindHelper::acceptConnections() {
    while (true) {
        const int program = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (program < 0) return;
        const int helper = connectTo(helperSocket_);
        const std::lock_guard lock(mutex_);
        // A pair added after the destructor's shutdown pass would not be woken by it, so once
        // stopping it is closed here and not listed.
        if (helper < 0 || stopping_) {
            ::close(program);
            if (helper >= 0) ::close(helper);
            if (stopping_) return;
            continue;
        }
        descriptors_.insert(descriptors_.end(), {program, helper});
        threads_.emplace_back([this, program, helper] { passRequests(program, helper); });
        threads_.emplace_back([this, program, helper] { passReplies(helper, program); });
    }
}

void SlowStunBindHelper::passRequests(int from, int to) {
    char header[PipeFrame::kHeaderBytes];
    std::string payload;
    while (readExact(from, header, sizeof(header))) {
        const std::uint32_t length = PipeFrame::readLength(std::string_view(header, sizeof(header)));
        if (length > PipeFrame::kMaxPayloadBytes) break;
        payload.resize(length);
        if (!readExact(from, payload.data(), length)) break;
        if (slow_ && isStunBind(payload)) {
            ++held_;
            if (!hold()) break;
        }
        if (!writeAll(to, header, sizeof(header)) || !writeAll(to, payload.data(), payload.size())) break;
    }
    ::shutdown(to, SHUT_WR);
}

// Replies are passed as raw bytes, with no frame parsing. The final shutdown also wakes
// passRequests(), which may be blocked reading from the same program.
void SlowStunBindHelper::passReplies(int from, int to) {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(from, buffer, sizeof(buffer))) > 0) {
        if (!writeAll(to, buffer, static_cast<std::size_t>(got))) break;
    }
    ::shutdown(to, SHUT_RDWR);
}

bool SlowStunBindHelper::hold() {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate: false after the full delay, true on a stop. The mutex is
    // free during the wait, so held requests do not block new connections.
    return !stopped_.wait_for(lock, delay_, [this] { return stopping_.load(); });
}
