#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Helper/IPCListener/Win/Server/NamedPipeServerWin.h"
#include "IPC/PipeFrame.h"
#include "Os/UnixSocketConnection.h"
#include "support/CapturedCoreLog.h"

namespace {

constexpr auto kReplyLimit = std::chrono::seconds(5);
// The group the tests' servers answer; its members stand in for the helper's group.
constexpr gid_t kNoGroup = 65534;

// Runs work on a thread of its own as this user, a member of nogroup; the raw system calls change the credentials
// of that one thread only, not of the whole test. False when they could not be changed.
bool asMember(uid_t user, const std::function<void()>& work) {
    bool dropped = false;
    std::thread([&] {
        dropped = ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                  ::syscall(SYS_setresgid, kNoGroup, kNoGroup, kNoGroup) == 0 &&
                  ::syscall(SYS_setresuid, user, user, user) == 0;
        if (dropped) work();
    }).join();
    return dropped;
}

// The transport with handlers that misbehave; the command words are tested without a socket.
class NamedPipeServerWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-pipe-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        server_ = std::make_unique<NamedPipeServerWin>(directory_ + "/helper.sock", "quillmere");
    }

    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(directory_);
    }

    Os::UnixSocketConnection connect() {
        std::string error;
        auto connection = Os::UnixSocketConnection::connectTo(server_->socketPath(), error);
        EXPECT_TRUE(connection) << error;
        return connection ? std::move(*connection) : Os::UnixSocketConnection();
    }

    // The raw reply bytes: header and payload.
    static std::string exchange(Os::UnixSocketConnection& connection, const std::u16string& request) {
        EXPECT_EQ(connection.writeAll(PipeFrame::encode(request), kReplyLimit).status,
                  Os::UnixSocketConnection::Status::Ok);
        std::string header(PipeFrame::kHeaderBytes, '\0');
        if (connection.readExact(header.data(), header.size(), kReplyLimit).status !=
            Os::UnixSocketConnection::Status::Ok) {
            return {};
        }
        std::string payload(PipeFrame::readLength(header), '\0');
        EXPECT_EQ(connection.readExact(payload.data(), payload.size(), kReplyLimit).status,
                  Os::UnixSocketConnection::Status::Ok);
        return header + payload;
    }

    std::string directory_;
    std::unique_ptr<NamedPipeServerWin> server_;
};

TEST_F(NamedPipeServerWinTest, HandlerExceptionsBecomeAnErrorReplyAndTheConnectionGoesOn) {
    ASSERT_TRUE(server_->start([](const Os::PeerCredentials&, const std::u16string& request, std::u16string& response) {
        if (request == u"THROW") throw std::runtime_error("handler failed");
        if (request == u"THROW_ANYTHING") throw 42;
        response = u"ECHO " + request;
    }));
    auto connection = connect();
    EXPECT_EQ(exchange(connection, u"THROW"), PipeFrame::encode(uR"({"error":"internal server error"})"));
    EXPECT_EQ(exchange(connection, u"THROW_ANYTHING"), PipeFrame::encode(uR"({"error":"internal server error"})"));
    EXPECT_EQ(exchange(connection, u"x"), PipeFrame::encode(u"ECHO x"));
}

TEST_F(NamedPipeServerWinTest, WithoutAHandlerEveryRequestGetsTheNoHandlerReply) {
    ASSERT_TRUE(server_->start({}));
    auto connection = connect();
    EXPECT_EQ(exchange(connection, u"PING"), PipeFrame::encode(uR"({"error":"no handler"})"));
}

TEST_F(NamedPipeServerWinTest, EmptyResponseIsAFrameWithCountZero) {
    ASSERT_TRUE(server_->start([](const Os::PeerCredentials&, const std::u16string&, std::u16string&) {}));
    auto connection = connect();
    EXPECT_EQ(exchange(connection, u"PING"), std::string(4, '\0'));
}

TEST_F(NamedPipeServerWinTest, StopClosesConnectionsAndRemovesTheSocket) {
    ASSERT_TRUE(server_->start(
        [](const Os::PeerCredentials&, const std::u16string&, std::u16string& response) { response = u"OK"; }));
    auto connection = connect();
    EXPECT_EQ(exchange(connection, u"x"), PipeFrame::encode(u"OK"));
    server_->stop();
    EXPECT_FALSE(std::filesystem::exists(server_->socketPath()));
    char byte = 0;
    EXPECT_EQ(connection.readExact(&byte, 1, kReplyLimit).status, Os::UnixSocketConnection::Status::Closed);
    // A stopped server can be started again on the same path.
    ASSERT_TRUE(server_->start(
        [](const Os::PeerCredentials&, const std::u16string&, std::u16string& response) { response = u"AGAIN"; }));
    auto again = connect();
    EXPECT_EQ(exchange(again, u"x"), PipeFrame::encode(u"AGAIN"));
}

// How often text stands in the helper's log.
int countInLog(const QuillmereTest::CapturedCoreLog& log, const std::string& text) {
    const std::string all = log.text();
    int count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

// Whether text comes to stand in the log more often than before within the reply limit.
bool logGains(const QuillmereTest::CapturedCoreLog& log, const std::string& text, int before) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (countInLog(log, text) <= before) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A client that leaves between requests has simply finished; one that leaves inside a frame is a failed read of
// the part it left unfinished.
TEST_F(NamedPipeServerWinTest, AClientLeavingIsAFailedReadOnlyInsideAFrame) {
    QuillmereTest::CapturedCoreLog log{"pipe-server-leaving"};
    ASSERT_TRUE(server_->start(
        [](const Os::PeerCredentials&, const std::u16string&, std::u16string& response) { response = u"OK"; }));
    const std::string frame = PipeFrame::encode(u"PING");
    const struct {
        const char* name;
        std::string leftBehind;
        const char* error;
        const char* gone;
    } cases[] = {
        {"between requests", "", nullptr, "Client disconnected from pipe."},
        {"inside the count", frame.substr(0, 2),
         "Failed to read message length from pipe. Error: ", "Client disconnected from pipe."},
        {"inside the body", frame.substr(0, PipeFrame::kHeaderBytes + 2),
         "Failed to read message body from pipe. Error: ", "Client disconnected during message read."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const int goneBefore = countInLog(log, each.gone);
        const int failuresBefore = countInLog(log, "Failed to read message");
        {
            auto connection = connect();
            EXPECT_EQ(exchange(connection, u"PING"), PipeFrame::encode(u"OK"));
            if (!each.leftBehind.empty()) connection.writeAll(each.leftBehind, kReplyLimit);
        }
        ASSERT_TRUE(logGains(log, each.gone, goneBefore)) << log.text();
        EXPECT_EQ(countInLog(log, "Failed to read message") - failuresBefore, each.error ? 1 : 0) << log.text();
        if (each.error) {
            EXPECT_EQ(countInLog(log, each.error), 1) << log.text();
        }
    }
}

// A client gone before its reply is a failed write of the part of the frame that found it gone.
TEST_F(NamedPipeServerWinTest, AReplyToAClientThatLeftIsAFailedWriteOfItsLengthOrBody) {
    QuillmereTest::CapturedCoreLog log{"pipe-server-writes"};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    ASSERT_TRUE(
        server_->start([&](const Os::PeerCredentials&, const std::u16string& request, std::u16string& response) {
            if (request == u"large") {
                // More than the socket holds: the client can read the count while the body still waits.
                response.assign(std::size_t{1} << 20, u'x');
                return;
            }
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }));

    {
        auto connection = connect();
        connection.writeAll(PipeFrame::encode(u"hold"), kReplyLimit);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kReplyLimit, [&] { return held; }));
        connection.close();
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(logGains(log, "Failed to write response length to pipe. Error: ", 0)) << log.text();

    {
        auto connection = connect();
        connection.writeAll(PipeFrame::encode(u"large"), kReplyLimit);
        std::string count(PipeFrame::kHeaderBytes, '\0');
        ASSERT_EQ(connection.readExact(count.data(), count.size(), kReplyLimit).status,
                  Os::UnixSocketConnection::Status::Ok);
    }
    EXPECT_TRUE(logGains(log, "Failed to write response body to pipe. Error: ", 0)) << log.text();
    EXPECT_EQ(countInLog(log, "Failed to write response length to pipe."), 1);
}

TEST_F(NamedPipeServerWinTest, TheHandlerLearnsWhoSentEachRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // nogroup stands in for the helper's group; its member may pass the directory and use the socket.
    server_ = std::make_unique<NamedPipeServerWin>(directory_ + "/helper.sock", "nogroup");
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    ASSERT_TRUE(server_->start([](const Os::PeerCredentials& caller, const std::u16string&, std::u16string& response) {
        const std::string uid = std::to_string(caller.uid);
        response = std::u16string(uid.begin(), uid.end());
    }));
    auto asRoot = connect();
    EXPECT_EQ(exchange(asRoot, u"who"), PipeFrame::encode(u"0"));

    std::string reply;
    ASSERT_TRUE(asMember(60001, [&] {
        auto member = connect();
        reply = exchange(member, u"who");
    }));
    EXPECT_EQ(reply, PipeFrame::encode(u"60001"));
}

TEST_F(NamedPipeServerWinTest, OneUsersBusyConnectionsLeaveRoomForOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    server_ = std::make_unique<NamedPipeServerWin>(directory_ + "/helper.sock", "nogroup");
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    // The member's requests wait in the handler, as requests on silent STUN servers or behind a long command do.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
    ASSERT_TRUE(server_->start([&](const Os::PeerCredentials& caller, const std::u16string&, std::u16string& response) {
        std::unique_lock lock(mutex);
        if (caller.uid != 0) {
            ++held;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        response = u"done";
    }));

    std::vector<Os::UnixSocketConnection> busy;
    std::string problem;
    const bool dropped = asMember(60001, [&] {
        // One connection at a time, each held in the handler or closed by the server before the next.
        for (std::size_t index = 0; index < NamedPipeServerWin::kMaxConnections; ++index) {
            auto connection = connect();
            connection.writeAll(PipeFrame::encode(u"hold"), kReplyLimit);
            std::unique_lock lock(mutex);
            bool refused = false;
            const bool settled = changed.wait_for(lock, kReplyLimit, [&] {
                std::string ignored;
                refused = connection.readAvailable(ignored, 1).status != Os::UnixSocketConnection::Status::Ok;
                return held > busy.size() || refused;
            });
            if (!settled) {
                problem = "the server neither served nor closed connection " + std::to_string(index);
                return;
            }
            if (!refused) busy.push_back(std::move(connection));
        }
    });
    if (!dropped) problem = "cannot drop privileges";
    std::string rootReply;
    if (problem.empty()) {
        auto asRoot = connect();
        rootReply = exchange(asRoot, u"who");
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(rootReply, PipeFrame::encode(u"done")) << "the member's connections took every slot";
}

// Two members hold every slot with busy connections: requests held in the handler, or, after each answer, the
// first bytes of the next frame, so that none is ever idle. Neither root nor a third member who holds no connection
// is kept out, and the third member takes the room of the member holding the most, not root's idle connection.
TEST_F(NamedPipeServerWinTest, RootAndAUserHoldingNoConnectionGetInBesideOthersBusyConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
    // Lets the held requests go and ends the server before what its handler uses goes.
    struct Release {
        std::function<void()> now;
        ~Release() { now(); }
    } release{[&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        server_.reset();
    }};
    for (const bool heldInHandler : {true, false}) {
        SCOPED_TRACE(heldInHandler ? "requests held in the handler" : "frames begun after each answer");
        {
            std::lock_guard lock(mutex);
            released = false;
            held = 0;
        }
        server_ = std::make_unique<NamedPipeServerWin>(directory_ + "/helper.sock", "nogroup");
        ASSERT_TRUE(
            server_->start([&](const Os::PeerCredentials&, const std::u16string& request, std::u16string& response) {
                std::unique_lock lock(mutex);
                if (request == u"hold") {
                    ++held;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                }
                response = u"done";
            }));
        const std::string done = PipeFrame::encode(u"done");

        std::vector<Os::UnixSocketConnection> busy;
        std::string problem;
        for (const uid_t member : {60001, 60002}) {
            const bool dropped = asMember(member, [&] {
                for (std::size_t index = 0; index < NamedPipeServerWin::kMaxConnectionsPerUser && problem.empty();
                     ++index) {
                    auto connection = connect();
                    if (heldInHandler) {
                        connection.writeAll(PipeFrame::encode(u"hold"), kReplyLimit);
                        std::unique_lock lock(mutex);
                        if (!changed.wait_for(lock, kReplyLimit, [&] { return held > busy.size(); })) {
                            problem = "a held request never reached the handler";
                        }
                    } else {
                        const std::string next = PipeFrame::encode(u"note");
                        connection.writeAll(next + next.substr(0, 2), kReplyLimit);
                        std::string reply(done.size(), '\0');
                        if (connection.readExact(reply.data(), reply.size(), kReplyLimit).status !=
                                Os::UnixSocketConnection::Status::Ok ||
                            reply != done) {
                            problem = "a busy connection was not served";
                        }
                    }
                    busy.push_back(std::move(connection));
                }
            });
            ASSERT_TRUE(dropped);
        }
        ASSERT_TRUE(problem.empty()) << problem;

        auto asRoot = connect();
        EXPECT_EQ(exchange(asRoot, u"who"), done) << "root was kept out";
        Os::UnixSocketConnection newcomer;
        std::string newcomersReply;
        ASSERT_TRUE(asMember(60003, [&] {
            newcomer = connect();
            newcomersReply = exchange(newcomer, u"who");
        }));
        EXPECT_EQ(newcomersReply, done) << "a member with no connection was kept out";
        EXPECT_EQ(exchange(asRoot, u"who"), done) << "root's idle connection was closed for the newcomer";
        release.now();
    }
}

// Two members keep every slot but one, which a third member's held request takes, with frames that keep
// trickling: each finishes only with the first bytes of the next, so that part of a frame is always waiting. Once
// bytes have waited longer than a frame may take, such a connection is no longer at work, and the third member's
// second connection gets its room.
TEST_F(NamedPipeServerWinTest, AFrameThatKeepsTricklingIsNoWorkPastTheFrameTimeLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    server_ = std::make_unique<NamedPipeServerWin>(directory_ + "/helper.sock", "nogroup");
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    ASSERT_TRUE(
        server_->start([&](const Os::PeerCredentials&, const std::u16string& request, std::u16string& response) {
            std::unique_lock lock(mutex);
            if (request == u"hold") {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            response = u"done";
        }));
    const std::string frame = PipeFrame::encode(u"note");
    const std::string done = PipeFrame::encode(u"done");
    const auto served = [&](Os::UnixSocketConnection& connection, const std::string& bytes) {
        std::string reply(done.size(), '\0');
        return connection.writeAll(bytes, kReplyLimit).status == Os::UnixSocketConnection::Status::Ok &&
               connection.readExact(reply.data(), reply.size(), kReplyLimit).status ==
                   Os::UnixSocketConnection::Status::Ok &&
               reply == done;
    };

    std::vector<Os::UnixSocketConnection> trickling;
    for (const auto& [member, count] : {std::pair<uid_t, std::size_t>{60001, 8}, {60002, 7}}) {
        ASSERT_TRUE(asMember(member, [&] {
            for (std::size_t index = 0; index < count; ++index) {
                trickling.push_back(connect());
                trickling.back().writeAll(frame.substr(0, 2), kReplyLimit);
            }
        }));
    }
    Os::UnixSocketConnection holding;
    ASSERT_TRUE(asMember(60003, [&] {
        holding = connect();
        holding.writeAll(PipeFrame::encode(u"hold"), kReplyLimit);
    }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kReplyLimit, [&] { return held; }));
    }
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        while (trickle) {
            // The rest of each waiting frame with the first bytes of the next; a closed connection stays closed.
            for (auto& connection : trickling) {
                if (connection.isOpen() && !served(connection, frame.substr(2) + frame.substr(0, 2)))
                    connection.close();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Refused while the trickling frames are young, let in once they have waited past the frame limit.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(NamedPipeServerWin::kFrameReadTimeoutMs * 3);
    bool secondServed = false;
    while (!secondServed && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(asMember(60003, [&] {
            auto second = connect();
            secondServed = served(second, PipeFrame::encode(u"who"));
        }));
        if (!secondServed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickle = false;
    trickler.join();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(secondServed) << "trickling frames kept the member's second connection out";
    server_.reset();
}

}  // namespace
