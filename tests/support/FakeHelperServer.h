#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuillmereTest {

// A stand-in for the helper's command socket: answers each framed request with the responder's text, each
// connection on a thread of its own (so a slow answer on one holds no other), and records every request. Removes
// its socket on destruction.
class FakeHelperServer {
public:
    using Responder = std::function<std::u16string(const std::u16string& request)>;

    FakeHelperServer(std::string socketPath, Responder responder);
    ~FakeHelperServer();
    FakeHelperServer(const FakeHelperServer&) = delete;
    FakeHelperServer& operator=(const FakeHelperServer&) = delete;

    const std::string& socketPath() const { return path; }
    std::vector<std::u16string> requests() const;
    // Requests whose text starts with the prefix, in order.
    std::vector<std::u16string> requestsStartingWith(const std::u16string& prefix) const;
    // Connections accepted so far, closed ones included.
    std::size_t connectionCount() const;
    void setResponder(Responder responder);

private:
    void serve();
    void serveConnection(int descriptor);

    const std::string path;
    Responder responder;
    mutable std::mutex mutex;
    std::vector<std::u16string> recorded;
    int listener = -1;
    std::vector<int> connections;
    std::vector<std::thread> connectionThreads;
    std::thread thread;
};

}  // namespace QuillmereTest
