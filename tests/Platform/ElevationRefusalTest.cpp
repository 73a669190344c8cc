// pkexec's refusals as the real pkexec gives them to throw-away users of a polkit of the test's own (a system bus and
// polkitd in mount and process namespaces of their own, which end with them), told apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Os/CommandRunner.h"
#include "Platform/ElevationRefusal.h"
#include "support/TestAccountRemoval.h"

namespace {

// $1: a user polkit refuses; $2: a user it would ask for a password, with nobody there to ask. Prints each one's
// pkexec exit status and what pkexec said.
constexpr const char* kPrivatePolkit = R"sh(
set -e
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /etc/polkit-1/rules.d
printf 'polkit.addRule(function(action, subject) { if (subject.user == "%s") return polkit.Result.NO; });\n' "$1" \
    > /etc/polkit-1/rules.d/10-refuse.rules
dbus-daemon --system --nofork --nopidfile &
while [ ! -S /run/dbus/system_bus_socket ]; do sleep 0.05; done
set +e
for user in "$1" "$2"; do
    echo "=== $user"
    # Not this shell, the first process of the namespace: pkexec refuses a parent that init has adopted.
    sh -c 'setpriv --reuid="$1" --regid="$1" --clear-groups -- pkexec /bin/true; echo "status $?"' sh \
        "$(id -u "$user")" < /dev/null 2>&1
done
)sh";

class ElevationRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "a private polkit needs root";
            GTEST_SKIP() << "a private polkit needs root";
        }
        for (const char* suffix : {"r", "a"}) {
            const std::string name = "qmtestu" + std::to_string(::getpid()) + suffix;
            const auto added = Os::CommandRunner::run({"/usr/sbin/useradd", "--system", "--user-group",
                                                       "--no-create-home", "--shell", "/usr/sbin/nologin", name});
            ASSERT_TRUE(added.succeeded()) << added.output;
            users_.push_back(name);
        }
    }
    void TearDown() override {
        for (const std::string& user : users_) QuillmereTest::removeTestUser(user);
    }

    // What pkexec printed for the user, and its exit status (-1 when none was printed).
    static std::pair<std::string, int> answerFor(const std::string& output, const std::string& user) {
        const std::string heading = "=== " + user + "\n";
        const auto begin = output.find(heading);
        if (begin == std::string::npos) return {"", -1};
        const auto said = begin + heading.size();
        const auto status = output.find("status ", said);
        if (status == std::string::npos) return {output.substr(said), -1};
        return {output.substr(said, status - said), std::atoi(output.c_str() + status + 7)};
    }

    std::vector<std::string> users_;
};

TEST_F(ElevationRefusalTest, ARefusedRequestAndOneNobodyCouldBeAskedForAreToldApart) {
    Os::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto ran = Os::CommandRunner::run(
        {"/usr/bin/setsid", "--wait", "/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
         "--mount-proc", "/bin/sh", "-c", kPrivatePolkit, "sh", users_[0], users_[1]},
        options);
    ASSERT_TRUE(ran.succeeded()) << ran.describe() << ran.output;

    const auto [refusedSaid, refusedStatus] = answerFor(ran.output, users_[0]);
    EXPECT_EQ(refusedStatus, ElevationRefusals::kRefusedExitStatus) << ran.output;
    EXPECT_EQ(ElevationRefusals::fromPkexec(refusedStatus, refusedSaid), ElevationRefusal::NotAuthorized)
        << refusedSaid;

    const auto [unaskedSaid, unaskedStatus] = answerFor(ran.output, users_[1]);
    EXPECT_EQ(unaskedStatus, ElevationRefusals::kRefusedExitStatus) << ran.output;
    EXPECT_EQ(ElevationRefusals::fromPkexec(unaskedStatus, unaskedSaid), ElevationRefusal::CouldNotAsk) << unaskedSaid;
}

// The prompt's dismissal needs an authentication agent that dismisses it, which this machine has not: pkexec's
// documented status stands in. A program that ran and failed is no refusal.
TEST(ElevationRefusalStatusTest, ADismissedPromptAndAProgramsOwnStatusAreToldApart) {
    EXPECT_EQ(ElevationRefusals::fromPkexec(ElevationRefusals::kDismissedExitStatus, ""), ElevationRefusal::Dismissed);
    EXPECT_EQ(ElevationRefusals::fromPkexec(1, "Not authorized"), ElevationRefusal::None);
    EXPECT_EQ(ElevationRefusals::fromPkexec(0, ""), ElevationRefusal::None);
}

}  // namespace
