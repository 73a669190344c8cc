// The client program's connection card with the server program it connected to, one program pair per connection
// method the NAT lab offers: the card names the method, shows the dock's button for a standing connection, holds
// the real tunnel addresses and copies them to the display's clipboard, its figures and the dock's rate follow real
// traffic (iperf3 through the tunnel) and the latency ping measures, and it opens the connection's full page, all
// read and pressed as a screen reader's user does.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "connection-card@lab.test";
// The whole ladder, relay included, ends well inside this.
constexpr auto kLadderLimit = std::chrono::minutes(2);
// iperf3's run, paced so the rate is steady and well above the tunnel's own background traffic, lasts until the
// window was read often enough (each reading takes seconds on a loaded machine); only a card that never shows a
// rate reaches the limit.
constexpr auto kTrafficLimit = std::chrono::minutes(5);
// Three readings, so that the middle one stands between the two others whichever way one of them strays.
constexpr std::size_t kRateReadings = 3;
constexpr const char* kTrafficBitrate = "16M";
constexpr double kRateTolerance = 0.20;
constexpr double kLatencyToleranceMs = 5;

// A rate as the card writes it ("1.5 MB/s", units of 1024) in bytes per second.
std::optional<double> bytesPerSecond(const std::string& text) {
    std::smatch rate;
    if (!std::regex_search(text, rate, std::regex("([0-9.]+) (B|KB|MB|GB)/s"))) return std::nullopt;
    const std::string unit = rate[2].str();
    const double scale = unit == "B" ? 1 : unit == "KB" ? 1024 : unit == "MB" ? 1024.0 * 1024 : 1024.0 * 1024 * 1024;
    return std::stod(rate[1].str()) * scale;
}

// The first line that is not empty: a caption label is named by its own text and describes nothing.
std::string firstValue(const std::string& lines) {
    std::istringstream stream(lines);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) return line;
    return {};
}

bool hasLine(const std::string& lines, const std::string& wanted) {
    std::istringstream stream(lines);
    for (std::string line; std::getline(stream, line);)
        if (line == wanted) return true;
    return false;
}

class ConnectionCardEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    // The service in the lab's internet, where every program of the lab reaches it.
    void startLabService() {
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
    }

    // Signs both in, the person presses "Connect" in the server's row, and the client's ladder completes on the
    // rung of the phase; the server's device id.
    std::string connectBy(const std::string& phase) {
        std::string serverId;
        [&] {
            serverId = signInAndLinkBoth(kEmail).first;
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
                << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
            const std::regex outcome("MainApp: Connection to \\S+ (completed|ended) \\((\\w+)\\)", std::regex::icase);
            std::smatch line;
            std::string log;
            ASSERT_TRUE(
                waitUntil([&] { return std::regex_search(log = programLog(*client), line, outcome); }, kLadderLimit))
                << logs(*client) << logs(*server);
            ASSERT_EQ(line[1].str() + " " + line[2].str(), "completed " + phase) << logs(*client) << logs(*server);
        }();
        return serverId;
    }

    // What the window's element with the name shows ("" while it is not showing or shows nothing).
    std::string cardValue(const std::string& name) { return firstValue(shownValues(*client, name)); }

    // The card says how the connection was made, in its status and, for the relay, in its title; for a standing
    // connection only the dock's Disconnect acts on it, and the card offers no report.
    void expectCardNamesTheMethod(const std::string& serverId, const std::string& method, bool relay) {
        const std::string status = "Connected via " + method;
        ASSERT_TRUE(waitUntil([&] { return cardValue("Connection status") == status; }, kStartLimit))
            << cardValue("Connection status") << "\n"
            << lastWindowUseOutput();
        const std::string name = deviceState(serverId).value("name").toString().toStdString();
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(cardValue("Server name"), relay ? name + " (relay)" : name);
        // One reading of the whole window: each reading takes seconds on a loaded machine.
        const std::string shown = windowText(*client, "");
        EXPECT_TRUE(hasLine(shown, "Disconnect")) << shown;
        for (const char* absent : {"Connect", "Retry", "Dismiss", "Cancel", "Report this issue"})
            EXPECT_FALSE(hasLine(shown, absent)) << absent << "\n" << shown;
    }

    // The card's tunnel addresses are the two ends' real ones, and each copy button puts its address on the
    // program's clipboard.
    void expectRealTunnelAddressesCopied() {
        const std::string own = tunnelAddress(*client);
        const std::string serverEnd = tunnelAddress(*server);
        ASSERT_FALSE(own.empty());
        ASSERT_FALSE(serverEnd.empty());
        // The addresses are read once more a moment after the connection completes.
        ASSERT_TRUE(waitUntil([&] { return cardValue("Tunnel IP") == own; }, kStartLimit))
            << cardValue("Tunnel IP") << " is not " << own << "\n"
            << lastWindowUseOutput() << logs(*client);
        EXPECT_EQ(cardValue("Server IP"), serverEnd);
        for (const auto& [row, address] : {std::pair{"Tunnel IP", own}, std::pair{"Server IP", serverEnd}}) {
            ASSERT_TRUE(pressButton(*client, std::string("Copy ") + row)) << lastWindowUseOutput();
            EXPECT_TRUE(waitUntil([&] { return clipboardText(*client) == address; }, std::chrono::seconds(10)))
                << row << ": the clipboard holds \"" << clipboardText(*client) << "\", not " << address;
        }
    }

    // iperf3 sends from the server to the client through the tunnel: while it runs, the card's download
    // sparkline and the dock's download rate read iperf3's own rate (the tunnel's overhead is a few percent of it).
    void expectDownloadFollowsIperf() {
        const std::string serverEnd = tunnelAddress(*server);
        const std::string serverLog = scratchDirectory() + "/iperf-server.log";
        const std::string report = scratchDirectory() + "/iperf-client.json";
        start(server->networkNamespace, {"iperf3", "-s", "-1", "-B", serverEnd}, serverLog);
        ASSERT_TRUE(waitUntil(
            [&] {
                return !runOk(server->networkNamespace, {"ss", "-Hltn", "sport = :5201"}).empty();
            },
            std::chrono::seconds(20)))
            << readTextFile(serverLog);
        const Clock::time_point began = Clock::now();
        const pid_t transfer =
            start(client->networkNamespace,
                  {"iperf3", "-c", serverEnd, "-R", "-J", "-t",
                   std::to_string(std::chrono::seconds(kTrafficLimit).count()), "-b", kTrafficBitrate},
                  report);
        auto transferEnded = [&] { return readTextFile(report).find("\"sum_received\"") != std::string::npos; };

        // Readings from the third second on, when the window has refreshed twice on the running transfer, while the
        // transfer still runs: a reading started sooner would be of no use.
        std::this_thread::sleep_until(began + std::chrono::seconds(3));
        std::vector<double> sparklineRates;
        std::vector<double> dockRates;
        std::vector<std::string> read;
        while (std::min(sparklineRates.size(), dockRates.size()) < kRateReadings &&
               Clock::now() - began < kTrafficLimit - std::chrono::seconds(5)) {
            const std::string figures = cardValue("Throughput history");
            const std::string dock = cardValue("Download");
            if (transferEnded()) break;
            read.push_back(figures + " | dock: " + dock);
            if (const auto rate = bytesPerSecond(figures.substr(0, figures.find(',')))) sparklineRates.push_back(*rate);
            if (const auto rate = bytesPerSecond(dock)) dockRates.push_back(*rate);
        }
        // Ended early, iperf3 still reports the transfer so far.
        stop(transfer);
        ASSERT_TRUE(waitUntil(transferEnded, std::chrono::seconds(60))) << readTextFile(report);
        const QJsonObject end =
            QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(report))).object().value("end").toObject();
        const double iperf = end.value("sum_received").toObject().value("bits_per_second").toDouble() / 8;
        ASSERT_GT(iperf, 100 * 1024) << readTextFile(report);

        std::ostringstream shown;
        for (const std::string& each : read) shown << each << "\n";
        // Each reading is one second of a paced transfer, dated on a loaded machine: one of them may stray, the
        // middle one of the window's readings may not.
        for (auto [where, readings] : {std::pair{"card", sparklineRates}, std::pair{"dock", dockRates}}) {
            ASSERT_GE(readings.size(), kRateReadings) << where << "\n" << shown.str();
            std::sort(readings.begin(), readings.end());
            const double middle = readings[readings.size() / 2];
            EXPECT_LT(std::abs(middle - iperf), kRateTolerance * iperf)
                << "the " << where << " read " << middle << " B/s in the middle, iperf3 " << iperf << " B/s\n"
                << shown.str();
        }
    }

    // The median round trip of a few pings through the tunnel, in milliseconds.
    std::optional<double> pingMedian() const {
        const auto ping =
            run(client->networkNamespace, {"ping", "-c", "9", "-i", "0.2", "-W", "5", tunnelAddress(*server)});
        std::vector<double> rtts;
        const std::regex time("time=([0-9.]+) ms");
        for (auto each = std::sregex_iterator(ping.output.begin(), ping.output.end(), time);
             each != std::sregex_iterator(); ++each)
            rtts.push_back(std::stod((*each)[1].str()));
        if (rtts.empty()) return std::nullopt;
        std::nth_element(rtts.begin(), rtts.begin() + static_cast<std::ptrdiff_t>(rtts.size() / 2), rtts.end());
        return rtts[rtts.size() / 2];
    }

    // The card's latency is the one ping measures through the tunnel at about the same time, within a few
    // milliseconds (the machine's load moves both, so they are measured together until they agree).
    void expectLatencyLikePing() {
        std::string latency;
        std::optional<double> ping;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::smatch shown;
                latency = cardValue("Latency");
                ping = pingMedian();
                return ping && std::regex_match(latency, shown, std::regex("([0-9]+) ms")) &&
                       std::abs(std::stod(shown[1].str()) - *ping) <= kLatencyToleranceMs;
            },
            std::chrono::seconds(60)))
            << "the card shows \"" << latency << "\", ping " << ping.value_or(-1) << " ms";
    }

    // The card's details button opens the connection's full page, whose figures are the connection's own (the
    // dock, and the card with it, are out of sight there); Back returns to the device list.
    void expectTheFullPageOpensWithTheConnectionsFigures() {
        ASSERT_TRUE(pressButton(*client, "Connection details")) << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return hasLine(windowText(*client, "Back"), "Back"); }, kStartLimit))
            << lastWindowUseOutput();
        EXPECT_EQ(cardValue("Connection status"), "Connected via Local Network");
        EXPECT_EQ(cardValue("Tunnel IP"), tunnelAddress(*client));
        // The rates reach the page at its first refresh as the shown page.
        std::string rate;
        EXPECT_TRUE(waitUntil([&] { return bytesPerSecond(rate = cardValue("Download")).has_value(); },
                              std::chrono::seconds(30)))
            << "the page's download reads \"" << rate << "\"\n"
            << lastWindowUseOutput();
        expectLatencyLikePing();
        ASSERT_TRUE(pressButton(*client, "Back")) << lastWindowUseOutput();
        EXPECT_TRUE(waitUntil([&] { return !hasLine(windowText(*client, "Back"), "Back"); }, kStartLimit))
            << lastWindowUseOutput();
        EXPECT_TRUE(hasLine(windowText(*client, "Disconnect"), "Disconnect")) << lastWindowUseOutput();
    }

    // Everything the card shows of a connection made on the phase's rung, named as the method.
    void expectTheCardOfAConnectionBy(const std::string& phase, const std::string& method) {
        const std::string serverId = connectBy(phase);
        ASSERT_FALSE(HasFatalFailure());
        expectCardNamesTheMethod(serverId, method, phase == "ProxyFallback");
        ASSERT_FALSE(HasFatalFailure());
        expectRealTunnelAddressesCopied();
        ASSERT_FALSE(HasFatalFailure());
        expectDownloadFollowsIperf();
        ASSERT_FALSE(HasFatalFailure());
        expectLatencyLikePing();
    }

    NatLab lab;
};

TEST_F(ConnectionCardEndToEndTest, OnOneLanTheCardShowsALocalNetworkConnection) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startLabService();
    startPrograms(lab.client, addClientLanHost(lab));
    ASSERT_FALSE(HasFatalFailure());
    expectTheCardOfAConnectionBy("LocalNetwork", "Local Network");
    ASSERT_FALSE(HasFatalFailure());
    expectTheFullPageOpensWithTheConnectionsFigures();
}

TEST_F(ConnectionCardEndToEndTest, AServerAtItsOwnAddressGivesADirectConnection) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::None);
    startLabService();
    startPrograms(lab.server, lab.client);
    ASSERT_FALSE(HasFatalFailure());
    expectTheCardOfAConnectionBy("DirectIP", "Direct Connection");
}

TEST_F(ConnectionCardEndToEndTest, TwoFilteringNatsGiveANatTraversalConnection) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering,
                      NatKind::EndpointIndependentMappingPortDependentFiltering);
    startStunServer(lab);
    ASSERT_FALSE(HasFatalFailure());
    startLabService();
    startPrograms(lab.server, lab.client);
    ASSERT_FALSE(HasFatalFailure());
    expectTheCardOfAConnectionBy("NATTraversal", "NAT Traversal");
}

TEST_F(ConnectionCardEndToEndTest, AServerBehindASymmetricNatIsReachedThroughTheRelay) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::Symmetric);
    startStunServer(lab);
    ASSERT_FALSE(HasFatalFailure());
    startLabService();
    startPrograms(lab.server, lab.client);
    ASSERT_FALSE(HasFatalFailure());
    expectTheCardOfAConnectionBy("ProxyFallback", "Relay");
}

}  // namespace
