// The person running a server sees in its window what each client device moved through the tunnel: two programs
// of one person on one LAN, the client connected through its window, traffic sent through the tunnel, and the
// server's statistics read through AT-SPI against the counters WireGuard itself keeps.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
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

    // The exact count a cell offers to a screen reader ("1234 bytes"), by the column's title.
    static std::optional<std::uint64_t> exactBytes(const QJsonObject& table, const QJsonArray& row,
                                                   const QString& column) {
        const qsizetype index = table.value("columns").toArray().toVariantList().indexOf(column);
        if (index < 0 || index >= row.size()) return std::nullopt;
        const QString description = row.at(index).toObject().value("description").toString();
        bool ok = false;
        const std::uint64_t bytes = description.section(' ', 0, 0).toULongLong(&ok);
        return ok && description.endsWith(" bytes") ? std::optional(bytes) : std::nullopt;
    }
};

TEST_F(ServerRuntimeStatsEndToEndTest, TheServersWindowShowsTheClientsTrafficAsWireGuardCountsIt) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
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
    QJsonObject table;
    Transfer before, after;
    std::optional<std::uint64_t> shownReceived, shownSent;
    const bool agrees = waitUntil(
        [&] {
            before = transfer(*server).value_or(Transfer{});
            table = readTable(*server, "Client devices");
            after = transfer(*server).value_or(Transfer{});
            const QJsonArray rows = table.value("rows").toArray();
            if (rows.size() != 1) return false;
            shownReceived = exactBytes(table, rows.at(0).toArray(), "Received");
            shownSent = exactBytes(table, rows.at(0).toArray(), "Sent");
            return shownReceived && shownSent && before.received <= *shownReceived &&
                   *shownReceived <= after.received && before.sent <= *shownSent && *shownSent <= after.sent;
        },
        kStartLimit);
    EXPECT_TRUE(agrees) << "received: WireGuard " << before.received << ".." << after.received << ", window "
                        << shownReceived.value_or(0) << "; sent: WireGuard " << before.sent << ".." << after.sent
                        << ", window " << shownSent.value_or(0) << "\n"
                        << lastWindowUseOutput() << logs(*server);
    EXPECT_GE(shownReceived.value_or(0), afterTraffic->received);

    // Both devices sit on one LAN, and the client's handshake is fresh.
    const QJsonArray row = table.value("rows").toArray().at(0).toArray();
    EXPECT_EQ(cell(table, row, "Connection"), "Local network") << lastWindowUseOutput();
    EXPECT_EQ(cell(table, row, "Health"), "healthy") << lastWindowUseOutput();
}

}  // namespace
