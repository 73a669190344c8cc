// Two Quillmere programs of one person, each its own Linux user with its own helper in a namespace of its own,
// on one LAN behind the NAT lab's router, with the web service in the lab's internet: from signing in through
// the browser to a working client tunnel, driven only as a person drives the programs.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "ProgramLabFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

constexpr const char* kEmail = "devices-in-contact@lab.test";

class DevicesInContactEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        server = &addProgram("server", lab.client);
        ASSERT_FALSE(HasFatalFailure());
        client = &addProgram("client", addClientLanHost(lab), clientSettings());
        ASSERT_FALSE(HasFatalFailure());
        startProgram(*server);
        ASSERT_FALSE(HasFatalFailure());
        startProgram(*client);
    }

    // Lines of the client program's settings file, from its [General] group on.
    virtual std::string clientSettings() const { return {}; }

    // True when the service holds an open link of the device.
    bool linked(const std::string& device) const {
        for (const auto& link : control("/control/links").value("links").toArray()) {
            if (link.toObject().value("device_id").toString().toStdString() == device) return true;
        }
        return false;
    }

    // Every "interface peer handshake-time" line of the namespace's WireGuard interfaces.
    std::string handshakes(const LabProgram& program) const {
        return run(program.networkNamespace, {"wg", "show", "all", "latest-handshakes"}).output;
    }

    static bool hasHandshake(const std::string& lines) {
        return std::regex_search(lines, std::regex("\\t[1-9][0-9]*\\n"));
    }

    // The IPv4 address of the namespace's tunnel interface ("" while there is none).
    std::string tunnelAddress(const LabProgram& program) const {
        const std::string lines = run(program.networkNamespace, {"ip", "-o", "-4", "addr", "show"}).output;
        std::smatch address;
        return std::regex_search(lines, address, std::regex("utun[0-9]+\\s+inet ([0-9.]+)/")) ? address[1].str()
                                                                                              : std::string();
    }

    // The stored client tunnel of the program: the text of its .conf file ("" while there is none).
    std::string storedClientTunnel(const LabProgram& program) const {
        const std::string folder = program.dataDirectory() + "/users/" + signedInUserId(program) + "/clientconfigs";
        return QuillmereTest::readTextTree(folder);
    }

    // Both programs signed in as the same person, put in their modes by the person, linked to the service and
    // announced in those modes; their device ids.
    std::pair<std::string, std::string> signInAndLinkBoth() {
        std::pair<std::string, std::string> ids;
        [&] {
            ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
            ASSERT_TRUE(signIn(*client, kEmail)) << serviceLog();
            ASSERT_TRUE(chooseItem(*server, "Server")) << lastWindowUseOutput();
            ASSERT_TRUE(chooseItem(*client, "Client")) << lastWindowUseOutput();
            for (const auto& [program, mode] : {std::pair{server, "server"}, std::pair{client, "client"}}) {
                ASSERT_TRUE(waitUntil(
                    [&] {
                        const std::string id = deviceId(*program);
                        return !id.empty() && linked(id) && deviceState(id).value("mode").toString() == mode;
                    },
                    kStartLimit))
                    << logs(*program) << serviceLog();
            }
            ids = {deviceId(*server), deviceId(*client)};
        }();
        return ids;
    }

    // The window's lists, in the order of its accessibility tree.
    static constexpr int kServerList = 0;
    static constexpr int kClientList = 1;

    // The person presses the button at the end of the only row of one of the program's lists until the service
    // shows what the press brings about: like a person, the test presses again when a press landed before the
    // row's button was enabled (the newest list not shown yet).
    bool pressRowButtonUntil(const LabProgram& program, int list, const std::function<bool()>& done) {
        return waitUntil([&] { return clickRowEnd(program, list, 0) && waitUntil(done, std::chrono::seconds(15)); },
                         kStartLimit * 2);
    }

    bool granted(const std::string& serverId) const {
        return !deviceState(serverId).value("grants").toArray().isEmpty();
    }

    NatLab lab;
    LabProgram* server = nullptr;
    LabProgram* client = nullptr;
};

TEST_F(DevicesInContactEndToEndTest, BothProgramsSignInAsTheSamePersonThroughTheBrowser) {
    ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
    ASSERT_TRUE(signIn(*client, kEmail)) << serviceLog();
    const std::string person = signedInUserId(*server);
    EXPECT_FALSE(person.empty());
    EXPECT_EQ(signedInUserId(*client), person);
    // The session is the service's own: it knows the person the tokens name.
    const QJsonObject minted = control("/control/tokens", QJsonObject{{"email", kEmail}});
    EXPECT_EQ(minted.value("user_id").toString().toStdString(), person);
}

TEST_F(DevicesInContactEndToEndTest, BothDevicesReachTheServiceInTheirModes) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(deviceState(serverId).value("user_id"), deviceState(clientId).value("user_id"));
}

TEST_F(DevicesInContactEndToEndTest, ClientConnectsToTheListedServerAndRemovalEndsThePeerOnBothSides) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());

    // "Connect" in the server's row, the only one in the client's list of servers.
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
    ASSERT_TRUE(
        waitUntil([&] { return hasHandshake(handshakes(*client)) && hasHandshake(handshakes(*server)); }, kStartLimit))
        << handshakes(*client) << handshakes(*server) << logs(*client) << logs(*server);
    const std::string stored = storedClientTunnel(*client);
    EXPECT_TRUE(std::regex_search(stored, std::regex("MTU\\s*=\\s*1280"))) << stored;
    EXPECT_TRUE(std::regex_search(stored, std::regex("PersistentKeepalive\\s*=\\s*25"))) << stored;
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());
    EXPECT_TRUE(run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel}).succeeded());

    // "Remove" in the client's row, the only one in the server's list of clients.
    EXPECT_TRUE(pressRowButtonUntil(*server, kClientList, [&] { return !granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << serviceLog();
    EXPECT_TRUE(waitUntil(
        [&] {
            return run(server->networkNamespace, {"wg", "show", "all", "peers"}).output.empty() &&
                   run(client->networkNamespace, {"wg", "show", "all", "peers"}).output.empty();
        },
        kStartLimit))
        << logs(*server) << logs(*client);
}

// The client watching the server it is connected to, with the silence rule shortened from minutes to seconds
// by the settings file: a check every second, a server without a handshake for 20 s is suspect, and lost when
// it still is 10 s later. WireGuard renews a handshake only every two minutes, so at these times a live server
// would be declared lost as well: this case shows the program's monitoring end to end, the rule itself is
// tested on a fake clock.
class ClientMonitoringEndToEndTest : public DevicesInContactEndToEndTest {
protected:
    std::string clientSettings() const override {
        return "[connection]\nresponsivenessCheckMs=1000\nhandshakeSilenceSecs=20\nsuspectConfirmMs=10000";
    }

    // The latency the window shows ("Latency: N ms"); nothing while it shows none.
    std::optional<int> shownLatency(const LabProgram& program) {
        const std::string shown = windowText(program, "Latency:");
        std::smatch latency;
        if (!std::regex_search(shown, latency, std::regex("Latency: ([0-9]+) ms"))) return std::nullopt;
        return std::stoi(latency[1].str());
    }

    // True when the window's status page shows a client tunnel up.
    bool showsConnected(const LabProgram& program) {
        return windowText(program, "Tunnel:").find("Tunnel: Connected to") != std::string::npos;
    }

    // Every process of the program's device: the program, its helper and their WireGuard process.
    std::vector<pid_t> deviceProcesses(const LabProgram& program) const {
        std::vector<pid_t> found;
        std::istringstream pids(runOk(program.networkNamespace, {"ip", "netns", "pids", program.networkNamespace}));
        for (pid_t pid = 0; pids >> pid;) found.push_back(pid);
        return found;
    }

    bool clientLogHas(const std::string& text) const { return programLog(*client).find(text) != std::string::npos; }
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
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
    ASSERT_TRUE(
        waitUntil([&] { return clientLogHas("MainApp: Connection to " + serverId + " completed ("); }, kStartLimit))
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
    ASSERT_TRUE(waitUntil([&] { return clientLogHas(lost); }, std::chrono::seconds(90))) << logs(*client);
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
