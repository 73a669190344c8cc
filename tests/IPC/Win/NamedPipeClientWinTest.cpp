/*
 * Tests the pipe client against two kinds of server on a Unix socket. Most tests use a scripted
 * helper inside this process, which answers with bytes of the test's choosing; the last ones start
 * the real daemon in its own network namespace. The client is built with callbacks that record its
 * error reports and pauses, so retries run without delay and can be counted. Tests then compare
 * four views of one exchange: what the client returns or throws, what it reported, what it logged
 * and what the helper received.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "IPC/PipeFrame.h"
#include "IPC/Win/NamedPipeClientWin.h"
#include "IsolatedAppEnvironment.h"
#include "NetworkNamespaceFixture.h"
#include "Os/ServiceControl.h"

// Handed to posix_spawn, so that the daemon starts with the environment of the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns UTF-16 into UTF-8 so that failure messages and text matchers can work on it.
std::string narrow(const std::u16string& text) { return QString::fromStdU16String(text).toStdString(); }

struct Report {
    CriticalErrorType type;
    QString message;
    QMap<QString, QString> context;
};

// What the client tells the crash reporter and how long it pauses, without waiting.
struct Observer {
    // The client may call back from whichever thread uses it. The tests read the two vectors
    // without the lock, which holds only once the client calls have returned.
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::chrono::milliseconds> pauses;

    // The returned function keeps a pointer to this object, so the observer has to outlive the
    // client that holds it.
    NamedPipeClientWin::ErrorReporter reporter() {
        return [this](CriticalErrorType type, const QString& message, const QMap<QString, QString>& context) {
            std::lock_guard lock(mutex);
            reports.push_back({type, message, context});
        };
    }
    NamedPipeClientWin::ConnectPacing pacing() {
        NamedPipeClientWin::ConnectPacing pacing;
        // Only the sleep is replaced; the other pacing values stay at the client's defaults, so
        // the recorded pauses are the real ones.
        pacing.sleep = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(mutex);
            pauses.push_back(pause);
        };
        return pacing;
    }
};

// Creates the directory and opens it to other users, as mkdtemp grants access to the owner alone.
// The permission test needs this: its unprivileged thread must get as far as the socket, so that
// the refusal comes from the socket's mode and not from the directory's. An empty result means
// failure, which SetUp checks.
std::string temporaryDirectory() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/quillmere-pipeclient-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return {};
    ::chmod(pattern, 0755);
    return pattern;
}

// A stand-in helper whose replies are raw bytes, so that it can send what the real helper never would.
// It serves one connection at a time and records every request it reads.
class FakeHelper {
public:
    // Raw reply bytes for a request; nothing closes the connection instead of replying.
    using Responder = std::function<std::optional<std::string>(const std::u16string& request)>;

    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. Binding fails if a file already exists at the path, which is why
    // tests that start several helpers remove it in between.
    FakeHelper(const std::string& path, Responder responder) : responder_(std::move(responder)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Closes the listener and the connection being served, as a helper that goes away does.
    ~FakeHelper() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            // The lock makes sure the descriptor is still open: serve() clears current_ under the
            // same lock before it closes the connection, so a closed and reused number is never
            // shut down here.
            std::lock_guard lock(mutex_);
            if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        }
        // The two shutdowns wake the thread from accept or recv, without which this join could
        // wait forever. The listener is closed only afterwards, when nothing uses it any more. The
        // socket file stays behind.
        thread_.join();
        ::close(listener_);
    }

    // Returns a copy, as the serving thread may append at the same time.
    std::vector<std::u16string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    static std::string reply(const std::u16string& text) { return PipeFrame::encode(text); }
    // Builds the bare count, lowest byte first, without checking it against any text, so a test
    // can announce a length that does not fit. 1048577, or 0x100001, becomes the bytes 01 00 10
    // 00.
    static std::string header(std::uint32_t count) {
        return std::string{static_cast<char>(count & 0xFF), static_cast<char>((count >> 8) & 0xFF),
                           static_cast<char>((count >> 16) & 0xFF), static_cast<char>(count >> 24)};
    }

private:
    // A stream may deliver fewer bytes than asked for, so it reads on until all have come. False
    // stands for both a closed connection (0) and an error (negative); a size of 0 succeeds at
    // once.
    static bool readExact(int descriptor, char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t count = ::recv(descriptor, data + done, size - done, 0);
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // The outer loop takes connections, the inner one takes requests from the current connection
    // until the client leaves, a send fails or the responder returns nothing.
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the listener down, which is how the thread ends.
            if (connection < 0) return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
                current_ = connection;
            }
            for (;;) {
                std::string head(PipeFrame::kHeaderBytes, '\0');
                if (!readExact(connection, head.data(), head.size())) break;
                std::string payload(PipeFrame::readLength(head), '\0');
                if (!readExact(connection, payload.data(), payload.size())) break;
                const std::u16string request = PipeFrame::decodeText(payload);
                {
                    // Recorded before the reply goes out, so a client that has its answer can rely
                    // on the request being in the list.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                // Runs on the helper's thread and without the lock, so whatever a responder
                // captures by reference must stay alive and must not be changed during an
                // exchange.
                const auto answer = responder_(request);
                if (!answer) break;
                // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE
                // would end the whole test program.
                if (::send(connection, answer->data(), answer->size(), MSG_NOSIGNAL) < 0) break;
            }
            {
                // Must come before the close, or the destructor could shut down a number that
                // already belongs to something else.
                std::lock_guard lock(mutex_);
                current_ = -1;
            }
            ::close(connection);
        }
    }

    Responder responder_;
    int listener_ = -1;
    std::thread thread_;
    // Mutable because the const getters lock it too. It guards the three members below.
    mutable std::mutex mutex_;
    std::vector<std::u16string> requests_;
    int connections_ = 0;
    // Holds -1 while no connection is being served.
    int current_ = -1;
};

// Gives each test a fresh directory, socket path, observer and log. No helper is started here, so
// a test decides when, and whether, one exists.
class NamedPipeClientWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = temporaryDirectory();
        ASSERT_FALSE(directory_.empty());
        socketPath_ = directory_ + "/helper.sock";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Building a client needs no helper, and a request connects by itself if connect() was not
    // called first.
    std::unique_ptr<NamedPipeClientWin> makeClient() {
        return std::make_unique<NamedPipeClientWin>(socketPath_, observer_.reporter(), observer_.pacing());
    }

    std::string directory_;
    std::string socketPath_;
    Observer observer_;
    IsolatedAppEnvironment environment_;

    int logged(const std::string& text) const { return environment_.countInLog(QString::fromStdString(text)); }
    std::string logText() const { return environment_.currentLog().toStdString(); }
    // The level of the log's first line that holds the text, empty when none does.
    std::string levelLogged(const std::string& text) const {
        std::istringstream lines(logText());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(text) == std::string::npos) continue;
            // Takes the second bracketed field: in "[x] [INFO] text" the search for "] [" gives
            // index 2, the level starts at 5 and ends before the next bracket.
            const std::size_t start = line.find("] [") + 3;
            return line.substr(start, line.find(']', start) - start);
        }
        return {};
    }
};

TEST_F(NamedPipeClientWinTest, GivesUpAfterFiveAttemptsWhenTheHelperIsAbsent) {
    struct Case {
        const char* description;
        bool staleSocketFile;
    };
    // A missing file and a file without a listener fail with different system errors, ENOENT and
    // ECONNREFUSED. Both mean that the helper may still come up, so both must go through all the
    // retries.
    for (const Case& testCase : {Case{"no socket file", false}, Case{"socket file nobody listens on", true}}) {
        SCOPED_TRACE(testCase.description);
        observer_.reports.clear();
        observer_.pauses.clear();
        if (testCase.staleSocketFile) {
            // Destroyed again at the end of this block, which leaves its socket file behind with
            // nobody listening.
            FakeHelper gone(socketPath_, [](const std::u16string&) { return std::nullopt; });
        }
        ASSERT_EQ(std::filesystem::exists(socketPath_), testCase.staleSocketFile);
        // The log keeps growing over both cases, so only the differences from these counts are
        // compared.
        const int warningsBefore = logged("Named pipe is not available");
        const int failuresBefore =
            logged("Failed to establish connection: Failed to connect to named pipe after retries.");
        auto client = makeClient();

        try {
            client->sendAndReceive(u"RESET_HELPER");
            ADD_FAILURE() << "the request succeeded without a helper";
        } catch (const std::runtime_error& error) {
            // The request ends with a general message; the more precise text about the retries
            // goes to the log, as checked further down.
            EXPECT_STREQ(error.what(), "Failed to establish valid connection to named pipe.");
        }
        EXPECT_EQ(logged("Named pipe is not available") - warningsBefore, 5) << logText();
        // A pause follows every failed attempt, the fifth included, hence five pauses and not
        // four.
        EXPECT_THAT(observer_.pauses, ElementsAre(1000ms, 1000ms, 1000ms, 1000ms, 1000ms));
        ASSERT_EQ(observer_.reports.size(), 1u);
        EXPECT_EQ(observer_.reports[0].type, PIPE_ALL_RETRIES_FAILED);
        EXPECT_EQ(observer_.reports[0].message, "Named pipe connection failed after all 5 retry attempts");
        EXPECT_EQ(observer_.reports[0].context,
                  (QMap<QString, QString>{{"pipe_name", QString::fromStdString(socketPath_)}, {"retry_count", "5"}}));
        EXPECT_EQ(
            logged("Failed to establish connection: Failed to connect to named pipe after retries.") - failuresBefore,
            1)
            << logText();
        EXPECT_FALSE(client->isConnected());
        std::filesystem::remove(socketPath_);
    }
}

// Unlike a request, a direct connect() lets the precise message through. The inner catch checks
// the text and throws again so that EXPECT_THROW still sees the exception.
TEST_F(NamedPipeClientWinTest, ConnectThrowsTheRetryFailureItself) {
    auto client = makeClient();
    EXPECT_THROW(
        {
            try {
                client->connect();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Failed to connect to named pipe after retries.");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(NamedPipeClientWinTest, ACallerRefusedBySocketPermissionsFailsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    FakeHelper helper(socketPath_, [](const std::u16string&) { return FakeHelper::reply(u"OK"); });
    // Connecting to a Unix socket needs write permission on its file, which now only the owner
    // has.
    ASSERT_EQ(::chmod(socketPath_.c_str(), 0600), 0);
    auto client = makeClient();

    std::string failure;
    // The raw system call changes the credentials of this one thread only, not of the whole test.
    std::thread([&] {
        // Groups go first and the user last: once the user ID is dropped, the thread may no longer
        // change its groups. The value 65534 is an ordinary user without rights here.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            failure = "cannot drop privileges";
            return;
        }
        try {
            client->connect();
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    }).join();

    EXPECT_EQ(failure, "Failed to connect to named pipe. Error: " + std::to_string(EACCES));
    // Waiting cannot cure a refusal, so there is neither a retry nor a report about failed
    // retries, and the listening helper never sees a connection.
    EXPECT_TRUE(observer_.pauses.empty());
    EXPECT_TRUE(observer_.reports.empty());
    EXPECT_EQ(helper.connections(), 0);
}

TEST_F(NamedPipeClientWinTest, RejectsReplyLengthsOutsideTheFrameLimitsAndDropsTheConnection) {
    struct Case {
        const char* description;
        std::string reply;
        const char* error;
    };
    // The first three need no payload, because the count alone condemns them. The odd one carries
    // its three bytes, so that its length is the only thing wrong with it.
    const Case cases[] = {
        {"empty reply", FakeHelper::header(0), "Invalid message length received from named pipe."},
        {"one byte over the limit", FakeHelper::header(1048577), "Invalid message length received from named pipe."},
        {"far over the limit", FakeHelper::header(0xFFFFFFFFu), "Invalid message length received from named pipe."},
        {"odd length", FakeHelper::header(3) + "abc", "Message length not aligned to wchar_t boundary."},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        // Only the first request gets the bad reply. The follow-up gets a valid frame, but not the
        // answer that belongs to its command.
        FakeHelper helper(socketPath_, [&](const std::u16string& request) -> std::optional<std::string> {
            if (request == u"RESET_HELPER") return testCase.reply;
            return FakeHelper::reply(u"HELPER_RESET");
        });
        auto client = makeClient();
        client->connect();

        try {
            client->sendAndReceive(u"RESET_HELPER");
            ADD_FAILURE() << "the reply was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), testCase.error);
        }
        EXPECT_FALSE(client->isConnected());
        // The next exchange runs on a new connection, not on the rest of the bad frame.
        EXPECT_FALSE(client->setServerEndpointIp(u"203.0.113.9", u"utun1"));
        // One connection for the bad reply and one for the request after it.
        EXPECT_EQ(helper.connections(), 2);
        EXPECT_TRUE(observer_.reports.empty());
        // Frees the path, as the next case binds a new helper to it.
        std::filesystem::remove(socketPath_);
    }
}

TEST_F(NamedPipeClientWinTest, AcceptsAReplyOfExactlyTheFrameLimit) {
    // 524288 characters of two bytes make 1048576, the largest count that is accepted.
    const std::u16string largest(1048576 / 2, u'x');
    FakeHelper helper(socketPath_, [&](const std::u16string&) { return FakeHelper::reply(largest); });
    auto client = makeClient();
    EXPECT_EQ(client->sendAndReceive(u"GET_CONFIGURATION utun1"), largest);
}

TEST_F(NamedPipeClientWinTest, ReconnectsOnceAfterTheHelperWentAwayAndSendsTheRequestOnce) {
    auto answer = [](const std::u16string& request) -> std::optional<std::string> {
        return FakeHelper::reply(request == u"RESET_HELPER" ? u"HELPER_RESET" : u"SERVER_ENDPOINT_IP_SET");
    };
    // Optional, so that the test can end one helper and start another at the same path.
    std::optional<FakeHelper> helper;
    helper.emplace(socketPath_, answer);
    auto client = makeClient();
    ASSERT_EQ(client->sendAndReceive(u"RESET_HELPER"), u"HELPER_RESET");

    // The client is not told; it still holds its old connection and finds out when it next sends.
    helper.reset();
    std::filesystem::remove(socketPath_);
    helper.emplace(socketPath_, answer);

    // Sending on the dead connection fails with EPIPE, whereupon the client connects anew and
    // sends the request again, without the caller noticing.
    EXPECT_TRUE(client->setServerEndpointIp(u"203.0.113.9", u"utun1"));
    // The second helper's list starts empty, so one entry shows that the repeated request arrived
    // exactly once.
    EXPECT_THAT(helper->requests(), ElementsAre(u"SET_SERVER_ENDPOINT_IP 203.0.113.9 utun1"));
    ASSERT_EQ(observer_.reports.size(), 1u);
    EXPECT_EQ(observer_.reports[0].type, PIPE_BROKEN_AFTER_CONNECT);
    EXPECT_EQ(observer_.reports[0].message, QString("Named pipe error %1: broken pipe").arg(EPIPE));
    EXPECT_EQ(observer_.reports[0].context, (QMap<QString, QString>{{"pipe_name", QString::fromStdString(socketPath_)},
                                                                    {"error_code", QString::number(EPIPE)},
                                                                    {"error_type", "BROKEN_PIPE"}}));
    // The first new attempt succeeds, and pauses follow only failed ones.
    EXPECT_TRUE(observer_.pauses.empty());

    // The connection's course stands in the log at INFO: the broken one dropped, the new one sought and made.
    client->connect();
    // The last of these lines comes from the connect() just above, made while the connection
    // already stood.
    for (const char* line : {"[NamedPipeClientWin] Invalidating pipe connection.",
                             "[NamedPipeClientWin] Connection not established, attempting to connect...",
                             "[NamedPipeClientWin] Attempting to connect to pipe: ",
                             "[NamedPipeClientWin] Connected to named pipe on attempt 1.",
                             "[NamedPipeClientWin] Connection already established. Skipping reconnect."}) {
        EXPECT_EQ(levelLogged(line), "INFO") << line << "\n" << logText();
    }
}

TEST_F(NamedPipeClientWinTest, JudgesConfigurationRepliesAndKeepsTheReason) {
    struct Case {
        std::u16string reply;
        bool succeeded;
        std::u16string error;
    };
    // A reply that begins with the known failure word and an unknown reply get different prefixes.
    // The helper's own words are kept after them, so a caller can look for PORT_IN_USE.
    const Case cases[] = {
        {u"CONFIGURATION_SET", true, u""},
        {u"CONFIGURATION_FAILED", false, u"Configuration failed: CONFIGURATION_FAILED"},
        {u"CONFIGURATION_FAILED PORT_IN_USE", false, u"Configuration failed: CONFIGURATION_FAILED PORT_IN_USE"},
        {u"UNKNOWN_COMMAND", false, u"Unexpected response: UNKNOWN_COMMAND"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(narrow(testCase.reply));
        FakeHelper helper(socketPath_, [&](const std::u16string&) { return FakeHelper::reply(testCase.reply); });
        auto client = makeClient();
        EXPECT_EQ(client->setConfiguration(u"utun4", {u"listen_port=51820", u"replace_peers=true"}),
                  testCase.succeeded);
        EXPECT_EQ(client->configurationError(), testCase.error);
        // The command and interface form the first line, each setting gets a line of its own, and
        // an empty line ends the request.
        EXPECT_THAT(helper.requests(),
                    ElementsAre(u"SET_CONFIGURATION utun4\nlisten_port=51820\nreplace_peers=true\n\n"));
        std::filesystem::remove(socketPath_);
    }
}

// Two applies on their own threads, the second ending before the first reads its reason: the first must still read
// its own PORT_IN_USE (and retry on another port), the second its own failure (and not retry).
TEST_F(NamedPipeClientWinTest, EachThreadReadsTheReasonOfItsOwnConfiguration) {
    FakeHelper helper(socketPath_, [](const std::u16string& request) {
        return FakeHelper::reply(request.find(u"utun-a") != std::u16string::npos ? u"CONFIGURATION_FAILED PORT_IN_USE"
                                                                                 : u"CONFIGURATION_FAILED");
    });
    auto client = makeClient();
    // The two promises fix the order: the first thread applies, the second applies and reads, then
    // the first reads. With one reason shared by all threads, the first would now find the
    // second's text.
    std::promise<void> firstApplied;
    std::promise<void> secondRead;
    std::u16string firstReason;
    std::u16string secondReason;
    std::thread first([&, secondDone = secondRead.get_future()] {
        EXPECT_FALSE(client->setConfiguration(u"utun-a", {u"listen_port=51820"}));
        firstApplied.set_value();
        secondDone.wait();
        firstReason = client->configurationError();
    });
    std::thread second([&, firstDone = firstApplied.get_future()] {
        firstDone.wait();
        EXPECT_FALSE(client->setConfiguration(u"utun-b", {u"listen_port=51821"}));
        secondReason = client->configurationError();
        secondRead.set_value();
    });
    // Both threads must have ended before their strings are read here.
    first.join();
    second.join();
    EXPECT_EQ(narrow(firstReason), "Configuration failed: CONFIGURATION_FAILED PORT_IN_USE");
    EXPECT_EQ(narrow(secondReason), "Configuration failed: CONFIGURATION_FAILED");
}

TEST_F(NamedPipeClientWinTest, AFailedConfigurationExchangeLeavesTheExceptionTextAndNeverThrows) {
    auto client = makeClient();
    // No helper exists yet, so this call uses up the connection attempts and returns false with
    // the exception's text as the reason.
    EXPECT_FALSE(client->setIncrementalConfiguration(u"utun4", {}));
    EXPECT_EQ(client->configurationError(), u"Failed to establish valid connection to named pipe.");

    // The same client goes on to use the helper that has now appeared, so an earlier failure does
    // not spoil it.
    FakeHelper helper(socketPath_, [](const std::u16string&) { return FakeHelper::header(0); });
    EXPECT_FALSE(client->setIncrementalConfiguration(u"utun4", {}));
    EXPECT_EQ(client->configurationError(), u"Invalid message length received from named pipe.");
    EXPECT_FALSE(client->isConnected());
    // With no settings, the line end of the command and the closing empty line are all that
    // follows.
    EXPECT_THAT(helper.requests(), ElementsAre(u"SET_INCREMENTAL_CONFIGURATION utun4\n\n"));
}

TEST_F(NamedPipeClientWinTest, ReadsStunAndNatTypeReplies) {
    // The helper's thread reads this while it answers, so it is changed only between requests,
    // when no exchange is running.
    std::u16string nextReply;
    FakeHelper helper(socketPath_, [&](const std::u16string&) { return FakeHelper::reply(nextReply); });
    auto client = makeClient();

    nextReply = u"STUN_RESULT 198.51.100.7:40123";
    EXPECT_EQ(client->stunBind(51820, u"stun.test", 3478), u"198.51.100.7:40123");
    nextReply = u"STUN_FAILED";
    // A failed lookup yields an empty address and no exception.
    EXPECT_EQ(client->stunBind(51820, u"stun.test", 3478), u"");
    nextReply = u"NAT_TYPE_PENDING";
    // Pending is the one state in which the caller has to ask again.
    EXPECT_FALSE(client->checkNatTypeAsync(0).complete);
    nextReply = u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7";
    const auto finished = client->getNatTypeResult();
    EXPECT_TRUE(finished.complete);
    EXPECT_EQ(finished.behavior, u"BEHAVIOR_EIM");
    EXPECT_EQ(finished.filtering, u"FILTERING_APDF");
    EXPECT_EQ(finished.externalIp, u"198.51.100.7");
    EXPECT_THAT(helper.requests(), ElementsAre(u"STUN_BIND 51820 stun.test 3478", u"STUN_BIND 51820 stun.test 3478",
                                               u"NAT_TYPE_CHECK_ASYNC 0", u"NAT_TYPE_RESULT"));
}

TEST(NatTypeReplyTest, ReadsTheThreeWordsOfAFinishedCheck) {
    struct Case {
        std::u16string reply;
        bool complete;
        std::u16string behavior, filtering, externalIp;
    };
    // Only the exact text NAT_TYPE_PENDING counts as unfinished; with a trailing space it is a
    // finished check without words. A failed check is finished too, with all three words empty, so
    // waiting for completion ends. Words that are missing stay empty, and a line break ends the
    // address, which drops "more" from the fifth reply.
    const Case cases[] = {
        {u"NAT_TYPE_PENDING", false, u"", u"", u""},
        {u"NAT_TYPE_FAILED", true, u"", u"", u""},
        {u"NAT_TYPE BEHAVIOR_SYM FILTERING_ADF 192.0.2.1", true, u"BEHAVIOR_SYM", u"FILTERING_ADF", u"192.0.2.1"},
        {u"NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ", true, u"BEHAVIOR_UNKNOWN", u"FILTERING_UNKNOWN", u""},
        {u"NAT_TYPE BEHAVIOR_EIM FILTERING_EIF 192.0.2.1\nmore", true, u"BEHAVIOR_EIM", u"FILTERING_EIF", u"192.0.2.1"},
        {u"NAT_TYPE BEHAVIOR_EIM", true, u"BEHAVIOR_EIM", u"", u""},
        {u"NAT_TYPE ", true, u"", u"", u""},
        {u"NAT_TYPE_PENDING ", true, u"", u"", u""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(narrow(testCase.reply));
        const auto reply = NamedPipeClientWin::NatTypeReply::fromReply(testCase.reply);
        EXPECT_EQ(reply.complete, testCase.complete);
        EXPECT_EQ(reply.behavior, testCase.behavior);
        EXPECT_EQ(reply.filtering, testCase.filtering);
        EXPECT_EQ(reply.externalIp, testCase.externalIp);
    }
}

TEST_F(NamedPipeClientWinTest, ExchangesOfManyThreadsNeverInterleave) {
    // Echoing the request lets every thread recognise its own answer.
    FakeHelper helper(socketPath_, [](const std::u16string& request) { return FakeHelper::reply(u"ECHO " + request); });
    auto client = makeClient();
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int request = 0; request < kRequestsPerThread; ++request) {
                // Each text is unique, as a thread's numbers stay within its own thousand: thread
                // 3 uses 3000 to 3049. An answer delivered to the wrong thread therefore cannot
                // match.
                const auto text = u"REMOVE_INTERFACE utun" + QString::number(thread * 1000 + request).toStdU16String();
                if (client->sendAndReceive(text) != u"ECHO " + text) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // All 200 exchanges share one connection, although the threads may all find the client
    // unconnected at the start.
    EXPECT_EQ(helper.connections(), 1);
}

// The real helper daemon, started by the test as root with its socket, logs and state in a scratch directory.
class NamedPipeClientWinHelperTest : public NamedPipeClientWinTest {
protected:
    void SetUp() override {
        // Without root the tests are skipped on a developer's machine but fail where CI is "true",
        // so they cannot drop out there unnoticed. Both ways leave before anything is created, and
        // TearDown still runs afterwards.
        if (::geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "the helper daemon needs root";
            GTEST_SKIP() << "the helper daemon needs root";
        }
        NamedPipeClientWinTest::SetUp();
        // Comes after the base SetUp, whose directory and socket path it uses.
        startHelper();
    }
    void TearDown() override {
        // The daemon has to be gone before its namespace and its directory are removed. After a
        // skipped SetUp there is no process and no namespace, and both steps do nothing.
        stopHelper();
        if (!namespace_.empty()) Os::CommandRunner::run({"ip", "netns", "del", namespace_});
        NamedPipeClientWinTest::TearDown();
    }

    // The helper runs in a network namespace of its own with its own WireGuard folder and resolver file, so that
    // nothing it does reaches the machine; its socket is a file of the test's directory, reachable from here.
    void startHelper() {
        // A restart within one test keeps the namespace and files of the first start. The process
        // ID in the name keeps test programs running side by side apart.
        if (namespace_.empty()) {
            namespace_ = "qmpipe" + std::to_string(::getpid());
            ASSERT_TRUE(Os::CommandRunner::run({"ip", "netns", "add", namespace_}).succeeded());
            std::filesystem::create_directories(directory_ + "/wireguard");
            std::ofstream(directory_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
        }
        // What stands before "--" is for the program that sets up the namespace; the rest is the
        // helper's command line.
        const std::vector<std::string> arguments{QUILLMERE_NSEXEC_PATH,
                                                 "--netns",
                                                 namespace_,
                                                 "--wireguard-dir",
                                                 directory_ + "/wireguard",
                                                 "--resolver-file",
                                                 directory_ + "/resolv.conf",
                                                 "--",
                                                 QUILLMERE_HELPER_PATH,
                                                 "--socket",
                                                 socketPath_,
                                                 "--log-dir",
                                                 logDirectory(),
                                                 "--state-dir",
                                                 directory_ + "/state"};
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn is done. The closing null pointer marks the end of the list.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(::posix_spawn(&helperPid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The spawn returns long before the helper listens, so the test waits up to five seconds
        // for the socket to answer.
        ASSERT_TRUE(QuillmereTest::waitUntil([&] { return Os::ServiceControl::socketAnswers(socketPath_); }, 5s))
            << "the helper did not open its socket";
    }
    void stopHelper() {
        // This guard matters: kill() with -1 would send the signal to every process root may
        // reach.
        if (helperPid_ <= 0) return;
        ::kill(helperPid_, SIGTERM);
        ::waitpid(helperPid_, nullptr, 0);
        // Lets TearDown call this again after a test has stopped the helper itself. The wait
        // before it ensures that the old process has ended when a new one takes over the socket
        // path.
        helperPid_ = -1;
    }

    std::string logDirectory() const { return directory_ + "/log"; }
    // Lines of every log file the helper wrote in this test that hold the text.
    int helperLogLines(const std::string& part) const {
        int found = 0;
        for (const auto& file : std::filesystem::directory_iterator(logDirectory())) {
            std::ifstream lines(file.path());
            // Adds one for each matching line, however often the text occurs in it.
            for (std::string line; std::getline(lines, line);) found += line.find(part) != std::string::npos;
        }
        return found;
    }

    pid_t helperPid_ = -1;
    std::string namespace_;
};

TEST_F(NamedPipeClientWinHelperTest, CommandsRoundTripAndSecretsNeverReachTheLog) {
    // Not the 64 hex digits of a key, so the logger's own free-text rule would let it through: only the client's
    // redaction of key lines keeps it out of the log.
    const std::u16string privateKey = u"e849c0889e593a296b9993d7087773b017d43446953778dcb1eb74225caa4e";
    auto client = makeClient();
    client->connect();

    EXPECT_EQ(client->sendAndReceive(u"RESET_HELPER"), u"HELPER_RESET");
    EXPECT_EQ(client->sendAndReceive(u"REMOVE_INTERFACE utun77"), u"NOT_FOUND");
    EXPECT_THAT(narrow(client->sendAndReceive(u"GET_HEALTH_CHECK_DATA utun77")), HasSubstr("HEALTH_CHECK_DATA "));
    EXPECT_THAT(narrow(client->sendAndReceive(u"GET_CONFIGURATION utun77")), ::testing::StartsWith("CONFIGURATION"));
    // No check was started, and the client treats the helper's answer as finished, not as pending.
    EXPECT_TRUE(client->getNatTypeResult().complete);
    EXPECT_EQ(client->stunBind(0, u"127.0.0.1", 3478), u"");
    EXPECT_FALSE(client->setConfiguration(u"utun77", {u"private_key=" + privateKey, u"listen_port=51820"}));
    EXPECT_THAT(narrow(client->configurationError()), ::testing::StartsWith("Configuration failed: "));
    // A refusal in a well-formed reply keeps the connection, unlike a frame with a bad length.
    EXPECT_TRUE(client->isConnected());

    EXPECT_EQ(logged("Sending message: RESET_HELPER"), 1) << logText();
    // The command is logged even though it carries a key; the next two checks show that the key's
    // line is there with its value replaced.
    EXPECT_EQ(logged("Sending message: SET_CONFIGURATION utun77"), 1) << logText();
    EXPECT_EQ(logged("private_key=(redacted)"), 1) << logText();
    EXPECT_THAT(logText(), Not(HasSubstr(narrow(privateKey))));
    // These were all sent above, but as they are asked again and again, the client keeps them out
    // of the log.
    for (const char* polled : {"GET_CONFIGURATION", "GET_HEALTH_CHECK_DATA", "NAT_TYPE_RESULT"}) {
        EXPECT_EQ(logged(std::string("Sending message: ") + polled), 0) << polled;
    }
    EXPECT_EQ(observer_.reports.size(), 0u);
}

TEST_F(NamedPipeClientWinHelperTest, AHelperRestartedBetweenTwoCommandsGetsTheSecondCommandOnce) {
    auto client = makeClient();
    ASSERT_EQ(client->sendAndReceive(u"RESET_HELPER"), u"HELPER_RESET");

    // The client keeps its connection to the old process, so the next command meets a broken pipe,
    // just as with the scripted helper.
    stopHelper();
    startHelper();

    // A command that changes nothing on this machine.
    EXPECT_EQ(client->sendAndReceive(u"REMOVE_INTERFACE utun77"), u"NOT_FOUND");
    ASSERT_EQ(observer_.reports.size(), 1u);
    EXPECT_EQ(observer_.reports[0].type, PIPE_BROKEN_AFTER_CONNECT);
    EXPECT_EQ(logged("Pipe connection broken"), 1) << logText();
    // Counts over the log files of both runs, so a command carried out twice would show wherever
    // it was received.
    EXPECT_EQ(helperLogLines("Received request: REMOVE_INTERFACE utun77"), 1);
    EXPECT_TRUE(client->isConnected());
}

}  // namespace
