#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "MachineProcesses.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"
#include "TestAccountRemoval.h"

namespace QuillmereTest {

namespace {

using ::testing::HasSubstr;

// How a process of the user that ignores SIGTERM keeps the user after the teardown's SIGKILL.
enum class Hold {
    // Held at its exit by a tracer of root's (as under a debugger) until the tracer lets it go: it is alive after
    // SIGKILL, and userdel refuses its user.
    TracedAtExit,
    // A program of root's that the user started (pkexec, su): its real user is the user, its effective user root,
    // and /proc shows its folder as root's.
    SetUidRoot,
};

const char* nameOf(Hold hold) { return hold == Hold::TracedAtExit ? "TracedAtExit" : "SetUidRoot"; }
void PrintTo(Hold hold, std::ostream* out) { *out << nameOf(hold); }

// A process of the user named qmholder that ignores SIGTERM, under a parent of root's that reaps it; a traced one
// is let go from its exit releaseAfter after it got there, or once released.
class HoldingProcess {
public:
    HoldingProcess(uid_t uid, gid_t gid, Hold hold, std::chrono::milliseconds releaseAfter) {
        int release[2];
        int report[2];
        if (::pipe(release) != 0) return;
        if (::pipe(report) != 0) return;
        parent_ = ::fork();
        if (parent_ == 0) {
            ::close(release[1]);
            ::close(report[0]);
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_NAME, "qmholder");
                if (hold == Hold::TracedAtExit && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
                const uid_t effective = hold == Hold::SetUidRoot ? 0 : uid;
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setresuid(uid, effective, effective) != 0)
                    ::_exit(1);
                ::prctl(PR_SET_DUMPABLE, 1);
                ::signal(SIGTERM, SIG_IGN);
                // A traced child waits here until its tracer has set it up.
                if (hold == Hold::TracedAtExit) ::raise(SIGSTOP);
                for (;;) ::pause();
            }
            (void)!::write(report[1], &child, sizeof child);
            ::close(report[1]);
            if (hold == Hold::TracedAtExit) {
                traceUntilReaped(child, release[0], releaseAfter);
            } else {
                ::waitpid(child, nullptr, 0);
            }
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(report[1]);
        release_ = release[1];
        if (::read(report[0], &holder_, sizeof holder_) != sizeof holder_) holder_ = -1;
        ::close(report[0]);
    }
    // Ends the holder, whatever the teardown under test left of it, and its parent with it.
    ~HoldingProcess() {
        releaseParent();
        if (holder_ > 0) ::kill(holder_, SIGKILL);
        if (parent_ > 0) ::waitpid(parent_, nullptr, 0);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

    pid_t pid() const { return holder_; }
    // Lets the tracer let its child go from its exit now.
    void releaseParent() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
    }

private:
    // Passes every signal on, and holds the child at its exit until released; returns once the child is reaped.
    static void traceUntilReaped(pid_t child, int release, std::chrono::milliseconds releaseAfter) {
        for (bool first = true;; first = false) {
            int status = 0;
            if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) return;
            int passOn = WSTOPSIG(status);
            if (first) {
                ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT);
                passOn = 0;
            } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                pollfd released{release, POLLIN, 0};
                ::poll(&released, 1, static_cast<int>(releaseAfter.count()));
                passOn = 0;
            }
            ::ptrace(PTRACE_CONT, child, nullptr, passOn);
        }
    }

    pid_t parent_ = -1;
    pid_t holder_ = -1;
    int release_ = -1;
};

// The failures the work reported, kept from the test's own result.
std::vector<std::string> failuresOf(const std::function<void()>& work) {
    ::testing::TestPartResultArray reported;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        work();
    }
    std::vector<std::string> messages;
    for (int index = 0; index < reported.size(); ++index)
        messages.push_back(reported.GetTestPartResult(index).message());
    return messages;
}

class TestAccountRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            if (underCi()) FAIL() << "making users needs root";
            GTEST_SKIP() << "making users needs root";
        }
        static int counter = 0;
        user_ = "qmtest" + std::to_string(::getpid()) + "h" + std::to_string(counter++);
        const auto added = Os::CommandRunner::run({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                                                   "--shell", "/usr/sbin/nologin", user_});
        ASSERT_TRUE(added.succeeded()) << added.output;
        const passwd* account = ::getpwnam(user_.c_str());
        ASSERT_NE(account, nullptr);
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
    }
    void TearDown() override {
        if (holder_) holder_->releaseParent();
        if (!user_.empty()) removeTestUser(user_);
        holder_.reset();
    }

    // Starts the user's process; false when it did not come to wait as the user.
    bool startHolder(Hold hold, std::chrono::milliseconds releaseAfter) {
        holder_ = std::make_unique<HoldingProcess>(uid_, gid_, hold, releaseAfter);
        return waitUntil(
            [&] {
                const auto processes = processesOfUser(uid_);
                return processes.size() == 1 && processes.front().state == 'S';
            },
            std::chrono::seconds(10));
    }
    bool userExists() const { return ::getpwnam(user_.c_str()) != nullptr; }

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<HoldingProcess> holder_;
};

class TestAccountRemovalHoldTest : public TestAccountRemovalTest, public ::testing::WithParamInterface<Hold> {};

// What the user ran is ended although it ignores SIGTERM and /proc shows it as root's, and the user goes although
// its process outlives SIGKILL for a while.
TEST_P(TestAccountRemovalHoldTest, AUserWhoseProcessIgnoresTermAndIsSlowToEndIsRemoved) {
    ASSERT_TRUE(startHolder(GetParam(), std::chrono::seconds(2)));
    removeTestUser(user_, {std::chrono::milliseconds(300), std::chrono::seconds(30)});
    EXPECT_FALSE(HasFailure());
    EXPECT_FALSE(userExists()) << user_ << " stays";
    EXPECT_FALSE(Os::GroupDatabase::groupIdByName(user_)) << "its group stays";
}

INSTANTIATE_TEST_SUITE_P(Holds, TestAccountRemovalHoldTest, ::testing::Values(Hold::TracedAtExit, Hold::SetUidRoot),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// A user that cannot go fails the test with userdel's answer and the process that held it.
TEST_F(TestAccountRemovalTest, AUserThatStaysFailsTheTestNamingWhatHoldsIt) {
    ASSERT_TRUE(startHolder(Hold::TracedAtExit, std::chrono::minutes(10)));
    const pid_t holder = holder_->pid();
    const auto failures = failuresOf([&] {
        removeTestUser(user_, {std::chrono::milliseconds(300), std::chrono::seconds(1)});
    });
    ASSERT_EQ(failures.size(), 1u);
    const std::string& message = failures.front();
    EXPECT_THAT(message, HasSubstr("user " + user_ + " (uid " + std::to_string(uid_) + ") stays"));
    EXPECT_THAT(message, HasSubstr("currently used by process " + std::to_string(holder)));
    EXPECT_THAT(message, HasSubstr("held by pid " + std::to_string(holder) +
                                   " (qmholder) state t: " + machineProcess(::getpid())->commandLine));
    EXPECT_TRUE(userExists());

    holder_->releaseParent();
    removeTestUser(user_);
    EXPECT_FALSE(userExists());
}

// A group that cannot go fails the test with groupdel's answer.
TEST_F(TestAccountRemovalTest, AGroupThatStaysFailsTheTestWithGroupdelsAnswer) {
    EXPECT_THAT(failuresOf([&] { removeTestGroup(user_); }),
                ::testing::ElementsAre(HasSubstr("cannot remove the primary group of user '" + user_ + "'")));
    EXPECT_TRUE(Os::GroupDatabase::groupIdByName(user_));
}

}  // namespace

}  // namespace QuillmereTest
