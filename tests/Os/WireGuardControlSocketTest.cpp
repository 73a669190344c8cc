/*
 * Checks how Os::WireGuardControlSocket connects, sends, and collects a reply over a Unix stream
 * socket when the process at the other end is slow, silent, endless or gone. Each test gets its
 * own temporary directory, and FakeControlSocket listens there under the file name the client
 * derives from "utun0". The fake runs its script on a second thread while the test thread drives
 * the client, so limits are checked by elapsed time. The fake has to be listening before the
 * client opens, and its destructor waits for the script to finish.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "Os/WireGuardControlSocket.h"

namespace {

constexpr auto kShortLimit = std::chrono::milliseconds(300);
constexpr auto kLongLimit = std::chrono::seconds(5);
constexpr std::size_t kReplyCap = 1 << 20;

// A stand-in for a tunnel process's control socket that misbehaves as each test asks: it accepts one
// connection and hands it to the test's script.
class FakeControlSocket {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns: the kernel queues the connection until accept takes it.
    FakeControlSocket(const std::string& path, std::function<void(int connection)> script) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 4) == 0;
        server_ = std::thread([this, script = std::move(script)] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client came, or when
            // bind or listen failed; the thread then ends without running the script.
            if (connection < 0) return;
            script(connection);
            ::close(connection);
        });
    }
    ~FakeControlSocket() {
        ::shutdown(listener_, SHUT_RDWR);
        // The thread still uses listener_, so it is joined before the descriptor is closed. A
        // script that sleeps holds up the end of its test here.
        server_.join();
        ::close(listener_);
    }
    bool bound() const { return bound_; }

private:
    int listener_ = -1;
    bool bound_ = false;
    std::thread server_;
};

std::string readRequest(int connection) {
    char buffer[4096];
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    return received > 0 ? std::string(buffer, static_cast<std::size_t>(received)) : std::string();
}

// MSG_NOSIGNAL matters because the client may already have hung up; a plain send could then kill
// the whole test program with SIGPIPE.
void sendText(int connection, const std::string& text) { ::send(connection, text.data(), text.size(), MSG_NOSIGNAL); }

class WireGuardControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/quillmere-uapi-socket-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string path() const { return directory_ + "/utun0.sock"; }

    std::string directory_;
};

TEST_F(WireGuardControlSocketTest, ReplyEndsAtItsEmptyLineEvenWhenItComesInPieces) {
    std::string request;
    FakeControlSocket fake(path(), [&](int connection) {
        request = readRequest(connection);
        sendText(connection, "listen_port=51820\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendText(connection, "errno=0\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendText(connection, "\n");
        // The connection stays open, as a real process keeps it for the next operation.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    ASSERT_TRUE(fake.bound());
    Os::WireGuardControlSocket socket(directory_);
    ASSERT_EQ(socket.open("utun0"), 0);
    ASSERT_EQ(socket.send("get=1\n\n", kLongLimit), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.receiveReply(kLongLimit, kReplyCap), "listen_port=51820\nerrno=0\n\n");
    // The pieces take about 100 ms and the fake hangs up after about 1100 ms, so a client that
    // waited for the close instead of the empty line would miss the 900 ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(request, "get=1\n\n");
}

// Covers three ways a reply can end without its empty line: the peer closes, the time limit
// passes, or the size cap is reached. In the last case 10000 bytes are sent and exactly the first
// 4096 come back.
TEST_F(WireGuardControlSocketTest, MisbehavingProcessesEndTheReplyWithWhatCame) {
    const struct {
        const char* name;
        std::function<void(int)> script;
        std::size_t cap;
        std::string expected;
    } cases[] = {
        {"closes mid-reply",
         [](int c) {
             readRequest(c);
             sendText(c, "private_key=00\nlisten_");
         },
         kReplyCap, "private_key=00\nlisten_"},
        {"never answers",
         [](int c) {
             readRequest(c);
             std::this_thread::sleep_for(kShortLimit * 3);
         },
         kReplyCap, ""},
        {"answers without end",
         [](int c) {
             readRequest(c);
             sendText(c, std::string(10000, 'x'));
             std::this_thread::sleep_for(kShortLimit * 3);
         },
         4096, std::string(4096, 'x')},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeControlSocket fake(path(), testCase.script);
        ASSERT_TRUE(fake.bound());
        Os::WireGuardControlSocket socket(directory_);
        ASSERT_EQ(socket.open("utun0"), 0);
        ASSERT_EQ(socket.send("get=1\n\n", kLongLimit), 0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(socket.receiveReply(kShortLimit, testCase.cap), testCase.expected);
        // The silent and endless scripts hold the connection for 900 ms, so finishing under 600 ms
        // shows that the limit or the cap ended the wait, not the close.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kShortLimit * 2);
        socket.close();
        // The fake leaves its socket file behind, and bind fails on an existing path, so the next
        // case needs it gone.
        std::filesystem::remove(path());
    }
}

TEST_F(WireGuardControlSocketTest, WriteToAProcessThatStopsReadingTimesOut) {
    // The fake keeps the connection open without reading until the sender has given up, however slow the machine.
    std::atomic<bool> senderDone{false};
    FakeControlSocket fake(path(), [&senderDone](int) {
        // At most 200 waits of 75 ms, about 15 s, so the fake's destructor cannot block forever if
        // an assertion leaves the test before senderDone is set.
        for (int waited = 0; !senderDone && waited < 200; ++waited) std::this_thread::sleep_for(kShortLimit / 4);
    });
    ASSERT_TRUE(fake.bound());
    Os::WireGuardControlSocket socket(directory_);
    ASSERT_EQ(socket.open("utun0"), 0);
    const auto started = std::chrono::steady_clock::now();
    // 16 MiB is meant to exceed what the socket buffers hold, so the write stalls with nobody
    // reading.
    EXPECT_EQ(socket.send(std::string(16 << 20, 'x'), kShortLimit), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShortLimit * 10);
    senderDone = true;
}

TEST_F(WireGuardControlSocketTest, OnlyASocketSomeoneServesCounts) {
    Os::WireGuardControlSocket socket(directory_);
    EXPECT_EQ(socket.open("utun0"), ENOENT);
    EXPECT_FALSE(socket.isServed("utun0"));
    {
        // The empty script hangs up at once; if no connection is made, the destructor's shutdown
        // still releases the thread.
        FakeControlSocket fake(path(), [](int) {});
        ASSERT_TRUE(fake.bound());
        EXPECT_TRUE(socket.isServed("utun0"));
    }
    // The file a killed process leaves behind.
    ASSERT_TRUE(std::filesystem::exists(path()));
    // The file outlives the fake, so the error changes from ENOENT for no file to ECONNREFUSED for
    // a file nobody listens on.
    EXPECT_EQ(socket.open("utun0"), ECONNREFUSED);
    EXPECT_FALSE(socket.isServed("utun0"));
    EXPECT_EQ(Os::WireGuardControlSocket().socketPath("utun3"), "/var/run/wireguard/utun3.sock");
}

}  // namespace
