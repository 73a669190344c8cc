#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Helper/IPCListener/Win/Server/NamedPipeServerWin.h"
#include "IPC/PipeFrame.h"
#include "Os/UnixSocketConnection.h"

namespace {

constexpr auto kReplyLimit = std::chrono::seconds(5);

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
    // The raw system calls change the credentials of this one thread only, not of the whole test.
    std::thread([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 60001, 60001, 60001) != 0) {
            reply = "cannot drop privileges";
            return;
        }
        auto asMember = connect();
        reply = exchange(asMember, u"who");
    }).join();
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
    std::thread([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 60001, 60001, 60001) != 0) {
            problem = "cannot drop privileges";
            return;
        }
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
    }).join();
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

}  // namespace
