// A client program watching the server program it is connected to, both of one person on one LAN: the latency
// its window shows, what it does when the server device hangs (its desktop's tray told that the server stopped
// answering the health checks, the connection ended at once when "Disconnect Automatically" is on, else kept until
// the loss it reports), the one reconnect it makes by itself, and the second loss soon after, which it leaves to
// the person.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

// The silence rule shortened from minutes to seconds by the client's settings file: a check every second, a
// server without a handshake for 30 s is suspect, and lost when it still is 10 s later. The silence leaves the
// health checks (one every 5 s, each waiting 3 s for its echo) time to fail after the server hangs, even when the
// window's reads before that take long on a loaded machine.
constexpr std::chrono::seconds kCheckEvery{1};
constexpr std::chrono::seconds kSilence{30};
constexpr std::chrono::seconds kConfirm{10};
// WireGuard renews a handshake only every two minutes, so at these times a session is lost this long after it
// started whether its server hangs or not: these cases show the program's monitoring end to end, the rule itself
// is tested on a fake clock.
constexpr std::chrono::seconds kLossDue = kSilence + kConfirm + 2 * kCheckEvery;
// A loaded machine delays the checks (each reads the tunnel from the helper) and the test's reading of the log;
// every wait for a loss allows three times its due time.
constexpr std::chrono::seconds kLossLimit = 3 * kLossDue;
// The program reconnects by itself at most once in this time.
constexpr std::chrono::seconds kReconnectSpacing{120};
// A server whose health checks (one every 5 s, each waiting 3 s for its echo) got no reply for this long fails
// them: the first check that goes unanswered after a hang, well before the silence rule's loss.
constexpr std::chrono::seconds kHealthFailure{6};
constexpr const char* kDisconnectAutomatically = "Disconnect Automatically";

class ClientMonitoringEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    // The client's desktop takes its notices.
    bool clientHasDesktop() const override { return true; }

    // "Disconnect Automatically" starts off; a case that wants it on turns it on as the person does.
    std::string clientSettings() const override {
        return "[connection]\nresponsivenessCheckMs=" + std::to_string(std::chrono::milliseconds(kCheckEvery).count()) +
               "\nhandshakeSilenceSecs=" + std::to_string(kSilence.count()) +
               "\nsuspectConfirmMs=" + std::to_string(std::chrono::milliseconds(kConfirm).count()) +
               "\nhealthCheckFailureSecs=" + std::to_string(kHealthFailure.count()) +
               "\nautoDisconnectOnHealthFailure=false";
    }

    // True when the client's desktop was asked to show the "VPN Connection Lost" notice with the text.
    bool trayToldConnectionLost(const std::string& text) const {
        for (const auto& [summary, body] : shownNotices(*client))
            if (summary == "VPN Connection Lost" && body == text) return true;
        return false;
    }

    std::string serverName(const std::string& serverId) const {
        return deviceState(serverId).value("name").toString().toStdString();
    }

    // Every process of the program's device: the program, its helper and their WireGuard process.
    std::vector<pid_t> deviceProcesses(const LabProgram& program) const {
        std::vector<pid_t> found;
        std::istringstream pids(runOk(program.networkNamespace, {"ip", "netns", "pids", program.networkNamespace}));
        for (pid_t pid = 0; pids >> pid;) found.push_back(pid);
        return found;
    }
};

// A device that hangs: its processes stopped until it is thawed or the test ends.
class FrozenDevice {
public:
    explicit FrozenDevice(std::vector<pid_t> processes) : processes(std::move(processes)) { signal(SIGSTOP); }
    ~FrozenDevice() { thaw(); }
    FrozenDevice(const FrozenDevice&) = delete;
    FrozenDevice& operator=(const FrozenDevice&) = delete;

    void thaw() const { signal(SIGCONT); }
    void freezeAgain() const { signal(SIGSTOP); }

private:
    void signal(int number) const {
        for (const pid_t pid : processes) ::kill(pid, number);
    }
    std::vector<pid_t> processes;
};

TEST_F(ClientMonitoringEndToEndTest, LatencyIsShownAndAServerThatStopsRespondingIsReportedLost) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        waitUntil([&] { return logHas(*client, "MainApp: Connection to " + serverId + " completed ("); }, kStartLimit))
        << logs(*client) << logs(*server);

    // The first probe goes out at once; the server's helper echoes it through the tunnel. The dock is read once
    // for both the latency and the standing connection: the session is lost a fixed time after its handshake, and
    // every read of the window on a loaded machine leaves the health checks less of it to fail in.
    std::optional<int> latency;
    std::string dock;
    ASSERT_TRUE(waitUntil([&] { return (latency = shownLatency(dock = dockLine(*client))).has_value(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
    EXPECT_LT(*latency, 3000);
    EXPECT_TRUE(showsConnected(dock)) << dock;

    // The server device hangs. (Killing only its WireGuard process is no loss: the server program finds its
    // tunnel gone, reinitialises its helper and brings the tunnel back within seconds, and the client's next
    // handshake succeeds.)
    const FrozenDevice frozen(deviceProcesses(*server));
    // The health checks fail first: with "Disconnect Automatically" off the tray tells the person, and the
    // connection stays until the silence rule finds the server lost.
    const std::string appearsLost = "The connection to " + serverName(serverId) + " appears to be lost.";
    ASSERT_TRUE(waitUntil([&] { return trayToldConnectionLost(appearsLost); }, kLossLimit))
        << readTextFile(client->desktopOutput) << logs(*client);
    // Still connected, but no latency shown that no check measured.
    EXPECT_TRUE(waitUntil(
        [&] {
            dock = dockLine(*client);
            return showsConnected(dock) && !shownLatency(dock);
        },
        kLossLimit))
        << dock << logs(*client);
    const std::string lost =
        "MainApp: Connection to " + serverId + " lost: the server stopped responding (no WireGuard handshake for ";
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, lost); }, kLossLimit)) << logs(*client);
    const std::string log = programLog(*client);
    EXPECT_LT(log.find("UIController: health failure detected but auto-disconnect is disabled"), log.find(lost)) << log;
    EXPECT_EQ(log.find("ClientConnectionManager: Disconnecting from server " + serverId), std::string::npos) << log;
    std::smatch silence;
    ASSERT_TRUE(std::regex_search(log, silence, std::regex("no WireGuard handshake for ([0-9]+) s")));
    EXPECT_GE(std::stoi(silence[1].str()), (kSilence + kConfirm).count()) << "suspect after a silence, lost later";
    EXPECT_NE(log.find("UDP health check error: Health check timeout or receive error"), std::string::npos) << log;
    // The health checks fed the session's statistics: replies before the server hung, errors after.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("Session stats finalized - samples: [1-9][0-9]*, degradations: [1-9]")))
        << log;
    EXPECT_TRUE(waitUntil([&] { return showsNoConnection(); }, kStartLimit)) << lastWindowUseOutput() << logs(*client);
}

// With "Disconnect Automatically" turned on, a server that stops answering its health checks is disconnected from
// at once, long before the silence rule would find it lost, the tray says so, and nothing reconnects.
TEST_F(ClientMonitoringEndToEndTest, WithDisconnectAutomaticallyOnAServerThatStopsAnsweringIsDisconnectedFrom) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return pressButton(*client, "Settings"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return clickSwitch(*client, kDisconnectAutomatically); }, kStartLimit))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return switchPosition(*client, kDisconnectAutomatically) == "on"; }, kStartLimit))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*client, "Back"); }, kStartLimit)) << lastWindowUseOutput();
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        waitUntil([&] { return logHas(*client, "MainApp: Connection to " + serverId + " completed ("); }, kStartLimit))
        << logs(*client);

    const FrozenDevice frozen(deviceProcesses(*server));
    const std::string disconnected =
        "The connection to " + serverName(serverId) + " was lost. Quillmere disconnected automatically.";
    ASSERT_TRUE(waitUntil([&] { return trayToldConnectionLost(disconnected); }, kLossLimit))
        << readTextFile(client->desktopOutput) << logs(*client);
    // The program logs its decision just after it hands the tray its notice: the notice can be seen first.
    EXPECT_TRUE(waitUntil(
        [&] { return logHas(*client, "UIController: auto-disconnecting from " + serverId + " due to health failure"); },
        kStartLimit))
        << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return tunnelAddress(*client).empty(); }, kStartLimit)) << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return showsNoConnection(); }, kStartLimit)) << lastWindowUseOutput() << logs(*client);
    EXPECT_FALSE(logHas(*client, "lost: the server stopped responding")) << logs(*client);
    // No failure: the home is not failed and no report goes out.
    EXPECT_EQ(dockLine(*client).find("Connection failed"), std::string::npos) << dockLine(*client);
    EXPECT_FALSE(logHas(*client, "UIController: Auto log report upload started")) << logs(*client);
    // The program's decision, told as such and never as the person's.
    EXPECT_TRUE(logHas(*client, "MainApp: Connection to " + serverId +
                                    " ended (Idle): Disconnected automatically: the server stopped answering its "
                                    "health checks"))
        << logs(*client);
    EXPECT_FALSE(logHas(*client, "Disconnected by user")) << logs(*client);
    EXPECT_EQ(timesInLog(*client, "ClientConnectionManager: Starting connection to server " + serverId), 1U)
        << logs(*client);
}

// Without a desktop the window is the one place the person is told of a loss, which this case reads.
class ClientMonitoringWithoutDesktopEndToEndTest : public ClientMonitoringEndToEndTest {
protected:
    bool clientHasDesktop() const override { return false; }
};

// The program reconnects by itself once after a loss; a second loss soon after is left to the person. The server
// hangs until the client suspects it, and is back by the time the client reconnects.
TEST_F(ClientMonitoringWithoutDesktopEndToEndTest, AfterALossItReconnectsOnceAndLeavesASecondLossToThePerson) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::string completed = "MainApp: Connection to " + serverId + " completed (";
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, completed); }, kStartLimit)) << logs(*client);

    const FrozenDevice frozen(deviceProcesses(*server));
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, "No WireGuard handshake with " + serverId); }, kLossLimit))
        << logs(*client);
    frozen.thaw();
    const std::string reconnecting = "UIController: Reconnecting to " + serverId + " after the connection was lost";
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, reconnecting); }, kLossLimit)) << logs(*client);
    const auto reconnected = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return timesInLog(*client, completed) == 2; }, kStartLimit)) << logs(*client);

    // Lost again within two minutes of that reconnect: the window asks the person, and nothing more is tried.
    // The notice hides itself after seconds, so the window is watched for it rather than read now and then.
    const std::string name = serverName(serverId);
    const std::string askThePerson =
        "The connection to " + name + " was lost because the server stopped responding. Connect again to resume.";
    const std::string noticeSeen = watchWindowFor(*client, askThePerson);
    frozen.freezeAgain();
    const std::string leftToThePerson =
        "UIController: Not reconnecting to " + serverId + " by itself (it did so less than two minutes ago)";
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, leftToThePerson); }, kLossLimit))
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - reconnected).count()
        << " s after the reconnect; a loss " << kReconnectSpacing.count() << " s or more after it starts another\n"
        << logs(*client);
    EXPECT_TRUE(
        waitUntil([&] { return readTextFile(noticeSeen).find(askThePerson) != std::string::npos; }, kStartLimit))
        << readTextFile(noticeSeen) << logs(*client);
    const std::string ladderStart = "ClientConnectionManager: Starting connection to server " + serverId;
    EXPECT_FALSE(waitUntil([&] { return timesInLog(*client, ladderStart) > 2; }, std::chrono::seconds(20)))
        << logs(*client);
    EXPECT_EQ(timesInLog(*client, reconnecting), 1U) << logs(*client);
    EXPECT_FALSE(showsConnected(*client)) << lastWindowUseOutput();
}

}  // namespace
