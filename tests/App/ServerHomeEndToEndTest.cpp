// The server's home with two real clients: a person running a server sees both clients online with their place
// and way and the bytes WireGuard counted for each, copies a client's [Peer] block that matches the running peer,
// sees a client that left move last as offline, and is told on the desktop when a client becomes active.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Connection/RuntimeStatsManager.h"
#include "ServerAndClientProgramsFixture.h"
#include "UI/ServerOverview/DeviceActiveNotices.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;

struct Transfer {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// A client row as the overview offers it to a screen reader: "name, detail, received N bytes, sent M bytes".
struct ShownRow {
    std::string name;
    std::string detail;
    Transfer bytes;
};

class ServerHomeEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    static constexpr const char* kEmail = "server-home@lab.test";

    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        // The server's desktop takes its notices, and its clock can be moved on past a client's grace time.
        server = &addProgram("server", lab.client);
        ASSERT_FALSE(HasFatalFailure());
        startStandInDesktop(*server);
        ASSERT_FALSE(HasFatalFailure());
        giveMovableClock(*server);
        client = &addProgram("client", addClientLanHost(lab), "deviceName=Laptop");
        ASSERT_FALSE(HasFatalFailure());
        second = &addProgram("second", addClientLanHost(lab), "deviceName=Tablet");
        ASSERT_FALSE(HasFatalFailure());
        for (LabProgram* program : {server, client, second}) {
            startProgram(*program);
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    // The client presses "Connect" in the server's row until its tunnel has a handshake.
    void connect(const LabProgram& program) {
        ASSERT_TRUE(pressRowButtonUntil(program, kServerList, [&] { return hasHandshake(handshakes(program)); }))
            << lastWindowUseOutput() << logs(*server) << logs(program) << serviceLog();
    }

    // A client that was connected before presses "Connect" until its tunnel has a handshake again; once the server
    // has the new handshake too, its clock is back with the machine's.
    void reconnect(const LabProgram& program) {
        const auto connected = [&] { return hasHandshake(handshakes(program)); };
        ASSERT_TRUE(waitUntil(
            [&] {
                if (connected()) return true;
                // After a failed attempt the control first clears the failure.
                const bool pressed = pressButton(program, "Connect") ||
                                     (pressButton(program, "Clear the failure and show your servers") &&
                                      pressButton(program, "Connect"));
                return pressed && waitUntil(connected, std::chrono::seconds(15));
            },
            kStartLimit * 2))
            << lastWindowUseOutput() << logs(*server) << logs(program);
        ASSERT_TRUE(
            waitUntil([&] { return wgColumn(*server, "latest-handshakes")[leftKey] != handshakeAtLeave; }, kStartLimit))
            << handshakes(*server) << logs(*server);
        setServerClockAhead(std::chrono::seconds(0));
    }

    // The client presses "Disconnect" until its tunnel is gone.
    void disconnect(const LabProgram& program) {
        ASSERT_TRUE(waitUntil([&] { return pressButton(program, "Disconnect") || tunnelAddress(program).empty(); },
                              kStartLimit))
            << lastWindowUseOutput() << logs(program);
    }

    // The client leaves; the server shows it offline once its last handshake is too old. Rather than the test
    // waiting that long, the server's clock runs past that age, and past the health checks' limit of the same
    // length, until the client is back: WireGuard's handshake times keep the machine's clock.
    void leave(const LabProgram& program, const std::string& name) {
        leftKey = publicKey(program);
        disconnect(program);
        ASSERT_FALSE(HasFatalFailure());
        handshakeAtLeave = wgColumn(*server, "latest-handshakes")[leftKey];
        setServerClockAhead(std::chrono::seconds(RuntimeStatsManager::kHandshakeConnectedSeconds + 60));
        ASSERT_TRUE(waitUntil([&] { return !windowText(*server, name + ", Offline").empty(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*server);
    }

    // The server sees the client up for longer than a notice takes to settle, as when a client stays: a notice
    // that should not come has had its time to show.
    void stayUp(const std::string& name) {
        ASSERT_TRUE(waitUntil([&] { return !windowText(*server, name + ", Local Network").empty(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*server);
        std::this_thread::sleep_for(std::chrono::seconds(DeviceActiveNotices::kSettleSeconds * 3));
    }

    void setServerClockAhead(std::chrono::seconds ahead) {
        serverAhead = ahead;
        setClockAhead(*server, ahead);
    }

    // Half an hour passes on the server while a client is away: its clock runs ahead until the client's grace time
    // is over, then is back where it was.
    void letGraceTimePass(const std::string& deviceId) {
        const std::string over = "Cleaning up old disconnect time for device " + deviceId;
        const std::size_t earlier = timesInLog(*server, over);
        setClockAhead(*server, serverAhead + std::chrono::seconds(DeviceActiveNotices::kGraceSeconds + 60));
        const bool passed = waitUntil([&] { return timesInLog(*server, over) > earlier; }, kStartLimit);
        setClockAhead(*server, serverAhead);
        ASSERT_TRUE(passed) << logs(*server);
    }

    // The bodies of the "Device Active" notices the server's desktop was asked to show, in order.
    std::vector<std::string> deviceActiveNotices() const {
        std::vector<std::string> bodies;
        for (const auto& [summary, body] : shownNotices(*server))
            if (summary == "Device Active") bodies.push_back(body);
        return bodies;
    }

    // One "wg show all KIND" column of the namespace, by peer key.
    std::map<std::string, std::string> wgColumn(const LabProgram& program, const std::string& kind) const {
        std::istringstream lines(run(program.networkNamespace, {"wg", "show", "all", kind}).output);
        std::map<std::string, std::string> column;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string interface, peer, rest;
            if (!(words >> interface >> peer)) continue;
            std::getline(words >> std::ws, rest);
            column[peer] = rest;
        }
        return column;
    }

    Transfer transferOf(const LabProgram& program, const std::string& peer) const {
        std::istringstream counts(wgColumn(program, "transfer")[peer]);
        Transfer transfer;
        counts >> transfer.received >> transfer.sent;
        return transfer;
    }

    std::string publicKey(const LabProgram& program) const {
        std::istringstream line(run(program.networkNamespace, {"wg", "show", "all", "public-key"}).output);
        std::string interface, key;
        line >> interface >> key;
        return key;
    }

    // The overview's rows of online clients, in the list's order.
    std::vector<ShownRow> shownRows() {
        static const QRegularExpression row(QStringLiteral("^(.*?), (.*), received (\\d+) bytes, sent (\\d+) bytes$"),
                                            QRegularExpression::MultilineOption);
        std::vector<ShownRow> rows;
        auto matches = row.globalMatch(QString::fromStdString(windowText(*server, "received ")));
        while (matches.hasNext()) {
            const auto match = matches.next();
            rows.push_back({match.captured(1).toStdString(),
                            match.captured(2).toStdString(),
                            {match.captured(3).toULongLong(), match.captured(4).toULongLong()}});
        }
        return rows;
    }

    void ping(const LabProgram& program, const std::string& address, int count) {
        const auto pinged =
            run(program.networkNamespace,
                {"ping", "-q", "-c", std::to_string(count), "-i", "0.005", "-s", "1200", "-W", "5", address},
                std::chrono::seconds(120));
        ASSERT_TRUE(pinged.succeeded()) << pinged.output;
    }

    NatLab lab;
    LabProgram* second = nullptr;
    // How far the server's clock runs ahead of the machine's; the key of the client that left and the server's
    // last handshake with it, as WireGuard gave it then.
    std::chrono::seconds serverAhead{0};
    std::string leftKey;
    std::string handshakeAtLeave;
};

TEST_F(ServerHomeEndToEndTest, BothClientsRowsAndACopiedPeerBlockMatchWireGuard) {
    const auto [serverId, laptopId] = signInAndLinkBoth(kEmail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signIn(*second, kEmail)) << serviceLog();
    ASSERT_TRUE(chooseMode(*second, "client")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return !deviceId(*second).empty() && linked(deviceId(*second)); }, kStartLimit))
        << logs(*second) << serviceLog();

    connect(*client);
    ASSERT_FALSE(HasFatalFailure());
    connect(*second);
    ASSERT_FALSE(HasFatalFailure());

    // Traffic of different sizes through each client's tunnel.
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());
    ping(*client, serverTunnel, 300);
    ping(*second, serverTunnel, 60);
    ASSERT_FALSE(HasFatalFailure());

    // Both rows online with the way they came, each byte count between two reads of WireGuard's counters.
    const std::map<std::string, std::string> keyOf{{"Laptop", publicKey(*client)}, {"Tablet", publicKey(*second)}};
    std::map<std::string, Transfer> before, after;
    std::vector<ShownRow> rows;
    const auto within = [&](const ShownRow& row) {
        const Transfer& low = before[row.name];
        const Transfer& high = after[row.name];
        return low.received <= row.bytes.received && row.bytes.received <= high.received &&
               low.sent <= row.bytes.sent && row.bytes.sent <= high.sent;
    };
    const bool agrees = waitUntil(
        [&] {
            for (const auto& [name, key] : keyOf) before[name] = transferOf(*server, key);
            rows = shownRows();
            for (const auto& [name, key] : keyOf) after[name] = transferOf(*server, key);
            return rows.size() == 2 && keyOf.count(rows[0].name) && keyOf.count(rows[1].name) &&
                   rows[0].name != rows[1].name && within(rows[0]) && within(rows[1]);
        },
        kStartLimit);
    std::ostringstream shown;
    for (const auto& row : rows)
        shown << row.name << " [" << row.detail << "] " << row.bytes.received << "/" << row.bytes.sent << " within "
              << before[row.name].received << ".." << after[row.name].received << " / " << before[row.name].sent << ".."
              << after[row.name].sent << "\n";
    ASSERT_TRUE(agrees) << shown.str() << lastWindowUseOutput() << logs(*server);
    for (const auto& row : rows) EXPECT_EQ(row.detail, "Local Network") << shown.str();
    const auto laptop = rows[0].name == "Laptop" ? rows[0] : rows[1];
    const auto tablet = rows[0].name == "Tablet" ? rows[0] : rows[1];
    EXPECT_GT(laptop.bytes.received, tablet.bytes.received) << "each row counts its own client's traffic";

    // The laptop's page: its [Peer] block on the clipboard is the server's running peer, without key material.
    const int laptopRow = rows[0].name == "Laptop" ? 0 : 1;
    ASSERT_TRUE(waitUntil([&] { return clickRowEnd(*server, kOverviewClientList, laptopRow); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    // The page covers the list as it opens: only the copy is tried again until the page shows.
    std::string copied;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!pressButton(*server, "Copy peer configuration")) return false;
            copied = clipboardText(*server);
            return !copied.empty();
        },
        kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    // "wg show all dump" peer lines: interface, key, preshared key, endpoint, allowed IPs, handshake, received,
    // sent, keep-alive.
    const std::string key = keyOf.at("Laptop");
    std::istringstream peer(wgColumn(*server, "dump")[key]);
    std::string preshared, endpoint, allowed, handshake, received, sent, keepAlive;
    peer >> preshared >> endpoint >> allowed >> handshake >> received >> sent >> keepAlive;
    std::string expected =
        "[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint + "\n";
    if (keepAlive != "off") expected += "PersistentKeepalive = " + keepAlive + "\n";
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(copied.find("PrivateKey"), std::string::npos);
    EXPECT_EQ(copied.find("PresharedKey"), std::string::npos);

    // The tablet disconnects: once its last handshake has aged out, its row moves last and says when it was seen.
    ASSERT_TRUE(pressButton(*server, "Back")) << lastWindowUseOutput();
    disconnect(*second);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> order;
    const bool movedLast = waitUntil(
        [&] {
            order.clear();
            std::istringstream lines(windowText(*server, ", "));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("Laptop, ", 0) == 0 || line.rfind("Tablet, ", 0) == 0) order.push_back(line);
            return order.size() == 2 && order[0].rfind("Laptop, Local Network, ", 0) == 0 &&
                   order[1].rfind("Tablet, Offline  ·  Last seen ", 0) == 0;
        },
        std::chrono::seconds(300));
    std::string shownOrder;
    for (const auto& line : order) shownOrder += line + "\n";
    EXPECT_TRUE(movedLast) << shownOrder << lastWindowUseOutput();
}

// The person asks the server to say when the laptop becomes active: its desktop shows one "Device Active" notice as
// the laptop comes up, none when it comes back within the grace time, and a new one once that time has passed.
TEST_F(ServerHomeEndToEndTest, AClientThatBecomesActiveIsAnnouncedOncePerGraceTime) {
    static constexpr const char* kNotify = "Notify when device becomes active";
    const std::vector<std::string> announced{"Device 'Laptop' has become active"};
    const auto [serverId, laptopId] = signInAndLinkBoth(kEmail);
    ASSERT_FALSE(HasFatalFailure());

    // The laptop's first connection makes it a client of the server, with a page there; the person turns its
    // notices on once it has left.
    connect(*client);
    ASSERT_FALSE(HasFatalFailure());
    // Its request and the grant reached the person at the server, not only its log.
    std::vector<std::string> requestNotices;
    for (const auto& [summary, body] : shownNotices(*server))
        if (summary == "New Connection Request" || summary == "Connection Accepted")
            requestNotices.push_back(summary + ": " + body);
    EXPECT_EQ(requestNotices,
              (std::vector<std::string>{"New Connection Request: Client 'Laptop' is requesting VPN access",
                                        "Connection Accepted: Client 'Laptop' has been granted VPN access"}));
    stayUp("Laptop");
    ASSERT_FALSE(HasFatalFailure());
    leave(*client, "Laptop");
    ASSERT_FALSE(HasFatalFailure());
    // A statistics update that finds the tunnel busy lists no clients and closes a client's page: the person
    // opens it again.
    const auto pageShows = [&] { return !switchPosition(*server, kNotify).empty(); };
    const auto pageOpen = [&] {
        return pageShows() ||
               (clickRowEnd(*server, kOverviewClientList, 0) && waitUntil(pageShows, std::chrono::seconds(15)));
    };
    const auto notifying = [&] { return switchPosition(*server, kNotify) == "on"; };
    ASSERT_TRUE(waitUntil(
        [&] {
            return notifying() || (pageOpen() && switchPosition(*server, kNotify) == "off" &&
                                   pressButton(*server, kNotify) && waitUntil(notifying, std::chrono::seconds(15)));
        },
        kStartLimit * 2))
        << lastWindowUseOutput() << logs(*server);
    ASSERT_TRUE(waitUntil(
        [&] { return !windowText(*server, "Laptop, Offline").empty() || pressButton(*server, "Back"); }, kStartLimit))
        << lastWindowUseOutput();
    EXPECT_TRUE(deviceActiveNotices().empty()) << "announced while its notices were off";

    letGraceTimePass(laptopId);
    ASSERT_FALSE(HasFatalFailure());
    reconnect(*client);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return !deviceActiveNotices().empty(); }, kStartLimit)) << logs(*server);

    // Away and back within the grace time: no notice, while the laptop is up and after it has left again.
    leave(*client, "Laptop");
    ASSERT_FALSE(HasFatalFailure());
    reconnect(*client);
    ASSERT_FALSE(HasFatalFailure());
    stayUp("Laptop");
    ASSERT_FALSE(HasFatalFailure());
    leave(*client, "Laptop");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(deviceActiveNotices(), announced);

    letGraceTimePass(laptopId);
    ASSERT_FALSE(HasFatalFailure());
    reconnect(*client);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return deviceActiveNotices().size() > 1; }, kStartLimit)) << logs(*server);
    // One notice for the appearance, not one for every report that finds the laptop up.
    ASSERT_TRUE(waitUntil([&] { return !windowText(*server, "Laptop, Local Network").empty(); }, kStartLimit))
        << lastWindowUseOutput();
    EXPECT_EQ(deviceActiveNotices(), std::vector<std::string>(2, announced.front()));
}

}  // namespace
