// A client program watching the server program it is connected to, both of one person on one LAN: the latency
// its window shows, and the loss it reports when the server device hangs.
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
using QuillmereTest::waitUntil;

// The client watching the server it is connected to, with the silence rule shortened from minutes to seconds
// by the settings file: a check every second, a server without a handshake for 20 s is suspect, and lost when
// it still is 10 s later. WireGuard renews a handshake only every two minutes, so at these times a live server
// would be declared lost as well: this case shows the program's monitoring end to end, the rule itself is
// tested on a fake clock.
class ClientMonitoringEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    std::string clientSettings() const override {
        return "[connection]\nresponsivenessCheckMs=1000\nhandshakeSilenceSecs=20\nsuspectConfirmMs=10000";
    }

    // Every process of the program's device: the program, its helper and their WireGuard process.
    std::vector<pid_t> deviceProcesses(const LabProgram& program) const {
        std::vector<pid_t> found;
        std::istringstream pids(runOk(program.networkNamespace, {"ip", "netns", "pids", program.networkNamespace}));
        for (pid_t pid = 0; pids >> pid;) found.push_back(pid);
        return found;
    }
};

// A device that hangs: its processes stopped until the end of the test.
class FrozenDevice {
public:
    explicit FrozenDevice(std::vector<pid_t> processes) : processes(std::move(processes)) {
        for (const pid_t pid : this->processes) ::kill(pid, SIGSTOP);
    }
    ~FrozenDevice() {
        for (const pid_t pid : processes) ::kill(pid, SIGCONT);
    }
    FrozenDevice(const FrozenDevice&) = delete;
    FrozenDevice& operator=(const FrozenDevice&) = delete;

private:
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

    // The first probe goes out at once; the server's helper echoes it through the tunnel.
    std::optional<int> latency;
    ASSERT_TRUE(waitUntil([&] { return (latency = shownLatency(*client)).has_value(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
    EXPECT_LT(*latency, 3000);
    EXPECT_TRUE(showsConnected(*client)) << lastWindowUseOutput();

    // The server device hangs. (Killing only its WireGuard process is no loss: the server program finds its
    // tunnel gone, reinitialises its helper and brings the tunnel back within seconds, and the client's next
    // handshake succeeds.)
    const FrozenDevice frozen(deviceProcesses(*server));
    const std::string lost =
        "MainApp: Connection to " + serverId + " lost: the server stopped responding (no WireGuard handshake for ";
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, lost); }, std::chrono::seconds(90))) << logs(*client);
    const std::string log = programLog(*client);
    std::smatch silence;
    ASSERT_TRUE(std::regex_search(log, silence, std::regex("no WireGuard handshake for ([0-9]+) s")));
    EXPECT_GE(std::stoi(silence[1].str()), 20 + 10) << "suspect after 20 s of silence, lost 10 s later";
    EXPECT_NE(log.find("UDP health check error: Health check timeout or receive error"), std::string::npos) << log;
    // The health checks fed the session's statistics: replies before the server hung, errors after.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("Session stats finalized - samples: [1-9][0-9]*, degradations: [1-9]")))
        << log;
    EXPECT_TRUE(waitUntil([&] { return !showsConnected(*client) && !shownLatency(*client); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
}

}  // namespace
