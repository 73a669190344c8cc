/*
 * Runs a Unix socket listener and its connections against each other inside one process. The
 * fixture gives each test a temporary directory and a socket path in it; a test opens the
 * listener, connects a client, and takes the server's end through acceptOne. From there it checks
 * file modes, peer credentials, and how timed reads and writes report success, timeout and a
 * closed peer. The last test covers the waiter that acceptOne relies on, by itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Os/ReadinessWaiter.h"
#include "Os/UnixSocketListener.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(5);

class UnixSocketListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-unix-socket-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        // The "run" directory does not exist yet, so opening the listener has to create it.
        options_.path = directory_ + "/run/helper.sock";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Waits until the listener is readable before accepting, since acceptPending returns at once
    // with NonePending when no client is there.
    Os::UnixSocketConnection acceptOne(Os::UnixSocketListener& listener) {
        Os::ReadinessWaiter waiter;
        waiter.wait({listener.descriptor()}, std::chrono::milliseconds(kLimit));
        auto accepted = listener.acceptPending();
        EXPECT_EQ(accepted.status, Os::UnixSocketListener::AcceptStatus::Accepted);
        return std::move(accepted.connection);
    }

    std::string directory_;
    Os::UnixSocketListenerOptions options_;
};

TEST_F(UnixSocketListenerTest, CreatesDirectoryAndSocketWithTheirModesAndRemovesTheSocket) {
    options_.socketMode = 0660;
    // The process's own group, which it may give to its files without being root.
    options_.group = getegid();
    std::string error;
    {
        auto listener = Os::UnixSocketListener::open(options_, error);
        ASSERT_TRUE(listener) << error;
        struct stat status {};
        ASSERT_EQ(stat(options_.path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0660u);
        ASSERT_EQ(stat((directory_ + "/run").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0755u);
    }
    EXPECT_FALSE(std::filesystem::exists(options_.path));
}

TEST_F(UnixSocketListenerTest, RefusesPathsItMustNotTakeOver) {
    std::string error;
    auto first = Os::UnixSocketListener::open(options_, error);
    ASSERT_TRUE(first) << error;
    // The first listener is still alive on this path, so its socket must not be replaced.
    EXPECT_FALSE(Os::UnixSocketListener::open(options_, error));
    EXPECT_NE(error.find("already answers"), std::string::npos) << error;
    // Destroying the listener removes its socket, which frees the path for the ordinary file
    // below. That file must survive the refused open.
    first.reset();

    std::ofstream(options_.path) << "not a socket";
    EXPECT_FALSE(Os::UnixSocketListener::open(options_, error));
    EXPECT_TRUE(std::filesystem::exists(options_.path));
}

TEST_F(UnixSocketListenerTest, PeerCredentialsAndTimedIo) {
    std::string error;
    auto listener = Os::UnixSocketListener::open(options_, error);
    ASSERT_TRUE(listener) << error;
    EXPECT_EQ(listener->acceptPending().status, Os::UnixSocketListener::AcceptStatus::NonePending);
    auto client = Os::UnixSocketConnection::connectTo(options_.path, error);
    ASSERT_TRUE(client) << error;
    auto server = acceptOne(*listener);

    const auto peer = server.peerCredentials(error);
    ASSERT_TRUE(peer) << error;
    EXPECT_EQ(peer->pid, getpid());
    EXPECT_EQ(peer->uid, geteuid());
    EXPECT_TRUE(peer->isMemberOf(getegid()));

    std::string buffer;
    // An open connection without data gives zero bytes; the Closed status after the client has
    // gone is what tells the two apart.
    EXPECT_EQ(server.readAvailable(buffer, 16).bytes, 0u);
    ASSERT_EQ(client->writeAll("hello", kLimit).status, Os::UnixSocketConnection::Status::Ok);
    char received[5];
    EXPECT_EQ(server.readExact(received, 5, kLimit).status, Os::UnixSocketConnection::Status::Ok);
    EXPECT_EQ(std::string(received, 5), "hello");
    EXPECT_EQ(server.readExact(received, 1, std::chrono::milliseconds(50)).status,
              Os::UnixSocketConnection::Status::TimedOut);

    client->close();
    EXPECT_EQ(server.readAvailable(buffer, 16).status, Os::UnixSocketConnection::Status::Closed);
    // Writing to a closed peer would by default raise SIGPIPE and end the process; here it has to
    // come back as a status.
    EXPECT_EQ(server.writeAll("x", kLimit).status, Os::UnixSocketConnection::Status::Closed);
}

TEST_F(UnixSocketListenerTest, WriteToAPeerThatDoesNotReadTimesOut) {
    std::string error;
    auto listener = Os::UnixSocketListener::open(options_, error);
    ASSERT_TRUE(listener) << error;
    auto client = Os::UnixSocketConnection::connectTo(options_.path, error);
    ASSERT_TRUE(client) << error;
    auto server = acceptOne(*listener);
    // At 16 MiB this is meant to exceed what the socket buffers hold, so the write stalls with
    // part of the data sent and reports fewer bytes than asked.
    const std::string large(16 * 1024 * 1024, 'x');
    const auto written = server.writeAll(large, std::chrono::milliseconds(100));
    EXPECT_EQ(written.status, Os::UnixSocketConnection::Status::TimedOut);
    EXPECT_LT(written.bytes, large.size());
}

TEST_F(UnixSocketListenerTest, WaiterWakesUpFromAnotherThread) {
    Os::ReadinessWaiter waiter;
    waiter.wakeUp();
    // The wake-up came before the wait and has to be remembered: with no descriptors and no time
    // limit, a lost one would block here for good. This wait uses it up, so the next one runs into
    // its 10 ms limit.
    const auto result = waiter.wait({}, std::nullopt);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.wokenUp);
    EXPECT_FALSE(waiter.wait({}, std::chrono::milliseconds(10)).wokenUp);
}

}  // namespace
