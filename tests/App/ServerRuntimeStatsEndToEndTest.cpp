// The person running a server sees in its window what each client device moved through the tunnel: two programs
// of one person on one LAN, the server signed out and in again under a screen reader, the client connected through
// its window, traffic sent through the tunnel, and the server's statistics read through AT-SPI against the counters
// WireGuard itself keeps.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::waitUntil;

struct Transfer {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

class ServerRuntimeStatsEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    // The byte counters of the namespace's only WireGuard peer ("interface peer received sent").
    std::optional<Transfer> transfer(const LabProgram& program) const {
        std::istringstream lines(run(program.networkNamespace, {"wg", "show", "all", "transfer"}).output);
        std::string interface, peer;
        Transfer counted;
        if (!(lines >> interface >> peer >> counted.received >> counted.sent)) return std::nullopt;
        if (lines >> interface) return std::nullopt;
        return counted;
    }

    // The exact counts the overview's row offers to a screen reader ("..., received N bytes, sent M bytes").
    static std::optional<Transfer> shownBytes(const std::string& rowText) {
        static const QRegularExpression counts(QStringLiteral("received (\\d+) bytes, sent (\\d+) bytes"));
        const auto match = counts.match(QString::fromStdString(rowText));
        if (!match.hasMatch()) return std::nullopt;
        return Transfer{match.captured(1).toULongLong(), match.captured(2).toULongLong()};
    }

    // How often the reader walked the window's tree so far.
    static std::size_t walks(const std::string& readerOutput) {
        const std::string text = readTextFile(readerOutput);
        std::size_t count = 0;
        for (auto at = text.find("walked "); at != std::string::npos; at = text.find("walked ", at + 1)) ++count;
        return count;
    }

    // The person signs the server out in its settings, and in again as a server: its window comes back, its overview
    // showing, and its program never stopped on the way.
    void signOutAndInAgain(const std::string& serverId) {
        ASSERT_TRUE(waitUntil([&] { return pressButton(*server, "Settings"); }, std::chrono::seconds(30)))
            << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return pressButton(*server, "Sign Out"); }, std::chrono::seconds(30)))
            << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return signedInUserId(*server).empty() || serverEnded(); }, kStartLimit))
            << logs(*server);
        ASSERT_FALSE(serverEnded()) << "the server program ended at its sign-out\n" << logs(*server);
        ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
        ASSERT_TRUE(chooseMode(*server, "server")) << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return linked(serverId) && !windowText(*server, "Connected devices").empty(); },
                              kStartLimit))
            << lastWindowUseOutput() << logs(*server) << serviceLog();
        ASSERT_FALSE(serverEnded()) << "the server program ended after its sign-in\n" << logs(*server);
    }

    // True once the server program has ended (by itself: the lab ends it only in TearDown).
    bool serverEnded() {
        serverGone = serverGone || ended(server->programPid);
        return serverGone;
    }
    bool serverGone = false;

    // Sign-outs in a row, each with a sign-in after it.
    static constexpr int kSignOutCycles = 3;
};

// The server's person signed out and in again as a server, a few times, with a screen reader reading the window, before
// the client came: the program lives through it, and the window is as live as after a start, its notice of a service
// out of reach included.
TEST_F(ServerRuntimeStatsEndToEndTest, TheServersWindowShowsTheClientsTrafficAsWireGuardCountsIt) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    // A screen reader follows the server's window all the while: each sign-out and sign-in replaces widgets it read.
    const std::string reader = followWindow(*server);
    for (int cycle = 1; cycle <= kSignOutCycles; ++cycle) {
        SCOPED_TRACE("sign-out " + std::to_string(cycle));
        const std::size_t walksBefore = walks(reader);
        signOutAndInAgain(serverId);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_GT(walks(reader), walksBefore) << "the reader stopped reading the window\n" << readTextFile(reader);
    }
    serviceGone({server});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return !linkNotice(*server).empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    serviceBack({server});
    ASSERT_TRUE(
        waitUntil([&] { return linked(serverId) && deviceState(serverId).value("mode") == "server"; }, kStartLimit))
        << logs(*server) << serviceLog();

    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());

    // 400 echo requests of 1200 bytes, within the tunnel's MTU of 1280, and their replies.
    constexpr std::uint64_t kRequests = 400;
    constexpr std::uint64_t kPayloadBytes = 1200;
    const auto idle = transfer(*server);
    ASSERT_TRUE(idle) << run(server->networkNamespace, {"wg", "show", "all", "transfer"}).output;
    const auto pinged = run(client->networkNamespace,
                            {"ping", "-q", "-c", std::to_string(kRequests), "-i", "0.005", "-s",
                             std::to_string(kPayloadBytes), "-W", "5", serverTunnel},
                            std::chrono::seconds(120));
    ASSERT_TRUE(pinged.succeeded()) << pinged.output;
    const auto afterTraffic = transfer(*server);
    ASSERT_TRUE(afterTraffic);
    ASSERT_GE(afterTraffic->received - idle->received, kRequests * kPayloadBytes);
    ASSERT_GE(afterTraffic->sent - idle->sent, kRequests * kPayloadBytes);

    // The window refreshes once a second while the counters may still grow: what it shows must lie between two
    // reads of WireGuard's counters, one just before and one just after the window is read.
    std::string row;
    Transfer before, after;
    std::optional<Transfer> shown;
    const bool agrees = waitUntil(
        [&] {
            before = transfer(*server).value_or(Transfer{});
            row = windowText(*server, "received ");
            after = transfer(*server).value_or(Transfer{});
            shown = shownBytes(row);
            return shown && before.received <= shown->received && shown->received <= after.received &&
                   before.sent <= shown->sent && shown->sent <= after.sent;
        },
        kStartLimit);
    EXPECT_TRUE(agrees) << "received: WireGuard " << before.received << ".." << after.received << ", window "
                        << (shown ? shown->received : 0) << "; sent: WireGuard " << before.sent << ".." << after.sent
                        << ", window " << (shown ? shown->sent : 0) << "\n"
                        << lastWindowUseOutput() << logs(*server);
    EXPECT_GE(shown ? shown->received : 0, afterTraffic->received);

    // Both devices sit on one LAN: the row names the way the client came.
    EXPECT_NE(row.find("Local Network"), std::string::npos) << lastWindowUseOutput();
}

}  // namespace
