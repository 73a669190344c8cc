#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for a busy helper: a socket of its own that passes every frame to the real helper's socket and
// back, and, while slow, holds each STUN_BIND request for the delay before passing it on (as a helper that waits
// on a silent STUN server does). Every other request goes through at once. Each connection gets one thread per
// direction; the helper sees the stand-in (root) as its caller.
class SlowStunBindHelper {
public:
    SlowStunBindHelper(std::string ownSocket, std::string helperSocket, std::chrono::milliseconds delay);
    ~SlowStunBindHelper();
    SlowStunBindHelper(const SlowStunBindHelper&) = delete;
    SlowStunBindHelper& operator=(const SlowStunBindHelper&) = delete;

    // False (and errno set) when the socket could not be made.
    bool listen();
    void setSlow(bool slow) { slow_ = slow; }
    // STUN_BIND requests held so far.
    int heldRequests() const { return held_; }
    const std::string& socketPath() const { return ownSocket_; }

private:
    void acceptConnections();
    void passRequests(int from, int to);
    void passReplies(int from, int to);
    // False when stopped meanwhile.
    bool hold();

    const std::string ownSocket_;
    const std::string helperSocket_;
    const std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::atomic<bool> slow_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<int> descriptors_;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
};
