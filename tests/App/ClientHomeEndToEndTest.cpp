// The client's home with two real programs of one person on one LAN, one pair for every check: the setup banner
// and guide while the person has no server (its downloads link through the browser), the connect control's
// guards, the server's row and the add row, the connect control through Connecting and Connected with the
// latency, Disconnect and Connect again, a second server listed after the first, and the first server's row once
// that server is gone: below the online one.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <csignal>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

constexpr auto kBannerLimit = std::chrono::seconds(5);
const std::string kAddRow = "Add new Quillmere server";
const std::string kSecondServerName = "Second Server";
const std::string kStartsAnAttempt = "UIController: Starting connection to server";

class ClientHomeEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    using Rows = std::vector<std::pair<std::string, std::string>>;

    // Signs the program in, puts it in the mode and waits until the service has it linked in that mode.
    void signInAs(LabProgram& program, const std::string& mode) {
        ASSERT_TRUE(signIn(program, kEmail)) << serviceLog();
        ASSERT_TRUE(chooseMode(program, mode)) << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string id = deviceId(program);
                return !id.empty() && linked(id) && deviceState(id).value("mode").toString().toStdString() == mode;
            },
            kStartLimit))
            << logs(program) << serviceLog();
    }

    bool shows(const LabProgram& program, const std::string& text, std::chrono::seconds limit = kStartLimit) {
        return waitUntil([&] { return !windowText(program, text).empty(); }, limit);
    }

    // The client's list of servers as a screen reader reads it, once it has the rows wanted.
    bool listShows(const Rows& wanted) {
        return waitUntil([&] { return (lastRows = listRows(*client, kServerList)) == wanted; }, kStartLimit);
    }

    std::size_t attemptsStarted() const {
        const std::string log = programLog(*client);
        std::size_t count = 0;
        for (std::size_t at = log.find(kStartsAnAttempt); at != std::string::npos;
             at = log.find(kStartsAnAttempt, at + 1))
            ++count;
        return count;
    }

    // The connect control pressed with nothing to connect to: the banner, and no attempt.
    void expectConnectRefusedWith(const std::string& banner) {
        const std::size_t before = attemptsStarted();
        ASSERT_TRUE(pressButton(*client, "Connect")) << lastWindowUseOutput();
        EXPECT_TRUE(shows(*client, banner, kBannerLimit)) << lastWindowUseOutput();
        EXPECT_EQ(attemptsStarted(), before) << logs(*client);
    }

    void expectPingThroughTheTunnel() {
        const std::string serverTunnel = tunnelAddress(*server);
        ASSERT_FALSE(serverTunnel.empty()) << logs(*server);
        const auto ping = run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel});
        EXPECT_TRUE(ping.succeeded()) << ping.output << handshakes(*client) << handshakes(*server);
    }

    static std::string describe(const Rows& rows) {
        std::string text;
        for (const auto& [name, description] : rows) text += "[" + name + " | " + description + "] ";
        return text;
    }

    Rows lastRows;
};

// Keeps a program stopped as a frozen device is, and lets it run again however the test ends.
struct FrozenProgram {
    explicit FrozenProgram(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~FrozenProgram() { ::kill(pid, SIGCONT); }
    pid_t pid;
};

TEST_F(ClientHomeEndToEndTest, FromTheSetupGuideToAConnectionAndAServerGone) {
    signInAs(*client, "client");
    ASSERT_FALSE(HasFatalFailure());

    // No server yet: the banner, the guard, and the guide with its downloads page on the deployment's help site.
    ASSERT_TRUE(shows(*client, "Set up your first home server")) << lastWindowUseOutput();
    expectConnectRefusedWith("Please add a server or select an available server to connect.");
    ASSERT_TRUE(pressButton(*client, "Guide")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*client, "Download"); }, kStartLimit)) << lastWindowUseOutput();
    const std::string downloads = service().baseUrl() + "/help/category/downloads";
    EXPECT_TRUE(waitUntil(
        [&] { return readTextFile(client->browserLog()).find(downloads + "\n") != std::string::npos; }, kStartLimit))
        << readTextFile(client->browserLog());
    ASSERT_TRUE(pressButton(*client, "Next")) << lastWindowUseOutput();
    ASSERT_TRUE(pressButton(*client, "Next")) << lastWindowUseOutput();
    EXPECT_TRUE(shows(*client, "Waiting for your server")) << lastWindowUseOutput();

    // The server appears while the guide waits, and in the list with "Use" above the add row.
    signInAs(*server, "server");
    ASSERT_FALSE(HasFatalFailure());
    const std::string serverId = deviceId(*server);
    EXPECT_TRUE(shows(*client, "Your server is here")) << lastWindowUseOutput();
    ASSERT_TRUE(pressButton(*client, "Done")) << lastWindowUseOutput();
    const std::string serverName = deviceState(serverId).value("name").toString().toStdString();
    EXPECT_TRUE(listShows({{serverName, "Use"}, {kAddRow, ""}})) << describe(lastRows);

    // "Use": the server takes this device, the program connects and the row offers to disconnect.
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::regex connectedWithLatency("Connected \xC2\xB7 [0-9]+ ms");
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(dockLine(*client), connectedWithLatency); }, kStartLimit))
        << dockLine(*client) << logs(*client);
    EXPECT_TRUE(listShows({{serverName, "Disconnect"}, {kAddRow, ""}})) << describe(lastRows);

    ASSERT_TRUE(pressButton(*client, "Disconnect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return tunnelAddress(*client).empty(); }, kStartLimit)) << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return dockLine(*client).find("Disconnected") != std::string::npos; }, kStartLimit))
        << dockLine(*client);

    ASSERT_TRUE(pressButton(*client, "Connect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(dockLine(*client), connectedWithLatency); }, kStartLimit))
        << dockLine(*client) << logs(*client);
    EXPECT_TRUE(hasHandshake(handshakes(*client))) << handshakes(*client);
    expectPingThroughTheTunnel();

    // A second server of the person's comes online: it is listed after the first, which came first.
    ASSERT_TRUE(pressButton(*client, "Disconnect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return tunnelAddress(*client).empty(); }, kStartLimit)) << logs(*client);
    LabProgram& second = addProgram("second-server", addClientLanHost(lab), "deviceName=" + kSecondServerName);
    ASSERT_FALSE(HasFatalFailure());
    startProgram(second);
    ASSERT_FALSE(HasFatalFailure());
    signInAs(second, "server");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(listShows({{serverName, ""}, {kSecondServerName, "Use"}, {kAddRow, ""}})) << describe(lastRows);

    // The first server frozen and its link gone: its row moves below the online one, says so and offers nothing,
    // and the control refuses it.
    const FrozenProgram frozen(server->programPid);
    control("/control/links/close", QJsonObject{{"device_id", QString::fromStdString(serverId)}});
    EXPECT_TRUE(listShows({{kSecondServerName, "Use"}, {serverName, "Offline"}, {kAddRow, ""}})) << describe(lastRows);
    expectConnectRefusedWith("The selected server is currently offline.");
}

}  // namespace
