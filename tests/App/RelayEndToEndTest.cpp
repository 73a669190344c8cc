// The last rung of the connection ladder with whole programs: the server behind a symmetric NAT, the client
// behind a NAT of its own that lets in only answers to its own traffic, the web service with its relay in the
// internet between them. Neither the local network, the server's address nor NAT traversal can work, so the
// client's Connect ends at the service's relay, and the tunnel carries traffic through it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <string>
#include <vector>

#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;

// The whole ladder: the rungs before the relay fail by their own windows and answers first.
constexpr auto kLadderLimit = std::chrono::seconds(100);
constexpr const char* kRelayEmail = "relay@lab.test";

std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// The first of the texts that is not found in the log after the one before it ("" when all are, in order).
std::string firstMissingInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const std::size_t at = log.find(text, from);
        if (at == std::string::npos) return text;
        from = at + text.size();
    }
    return {};
}

class RelayEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::Symmetric);
        startStunServer(lab);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        startPrograms(lab.server, lab.client);
    }

    // The service's relay session between the two devices (empty while there is none).
    QJsonObject relaySession(const std::string& serverId, const std::string& clientId) const {
        for (const auto& entry : control("/control/relay").value("sessions").toArray()) {
            const QJsonObject session = entry.toObject();
            if (lower(session.value("server_device_id").toString().toStdString()) == lower(serverId) &&
                lower(session.value("client_device_id").toString().toStdString()) == lower(clientId))
                return session;
        }
        return {};
    }

    static qint64 count(const QJsonObject& session, const char* key) {
        return static_cast<qint64>(session.value(key).toDouble());
    }

    // Every "interface peer endpoint" line of the namespace's WireGuard interfaces.
    std::string endpoints(const QuillmereTest::LabProgram& program) const {
        return run(program.networkNamespace, {"wg", "show", "all", "endpoints"}).output;
    }

    NatLab lab;
};

TEST_F(RelayEndToEndTest, EveryRungBeforeTheRelayFailsAndTheTunnelRunsThroughTheServicesRelay) {
    const auto [serverId, clientId] = signInAndLinkBoth(kRelayEmail);
    ASSERT_FALSE(HasFatalFailure());

    // "Connect" in the server's row, the only one in the client's list of servers.
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
    const std::string ended = "MainApp: Connection to " + lower(serverId) + " ";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = programLog(*client);
            return log.find(ended + "completed (") != std::string::npos ||
                   log.find(ended + "ended (") != std::string::npos;
        },
        kLadderLimit))
        << logs(*client) << logs(*server) << serviceLog();
    const std::string clientLog = programLog(*client);
    ASSERT_NE(clientLog.find(ended + "completed (ProxyFallback)"), std::string::npos)
        << logs(*client) << logs(*server) << serviceLog();

    // The relay the service offered, and both devices pointed at its two ports.
    const QJsonObject session = relaySession(serverId, clientId);
    ASSERT_FALSE(session.isEmpty()) << QJsonDocument(control("/control/relay")).toJson().toStdString();
    const std::string relay = NatLabAddresses::kStunPrimary;
    const std::string serverPort = std::to_string(count(session, "server_port"));
    const std::string clientPort = std::to_string(count(session, "client_port"));

    // Each rung before the relay was tried and failed, in the ladder's order: no local candidate (the server's
    // LAN is not the client's), the server's public address filtered by its NAT, NAT traversal refused because
    // the server's mapping is symmetric; then the relay.
    const std::string id = lower(serverId);
    EXPECT_EQ(
        firstMissingInOrder(
            clientLog,
            {"ClientConnectionManager: No local network candidates found for " + id,
             "ClientConnectionManager: Progressing to DirectIP for " + id,
             "ClientConnectionManager: Attempting direct IP connection to " +
                 std::string(NatLabAddresses::kServerRouterWan) + ":",
             "ClientConnectionManager: Progressing to NATTraversal for " + id,
             "ClientConnectionManager: STUN successful - External IP: " + std::string(NatLabAddresses::kRouterWan) +
                 ":",
             "WebSocket: NAT traversal failed: Symmetric NAT",
             "ClientConnectionManager: Progressing to ProxyFallback for " + id,
             "WebSocket: Sent VPN_PROXY_REQUEST for server: ", "ClientConnectionManager: Proxy endpoint received for ",
             "ClientConnectionManager: Tunnel activated for " + id + " via proxy " + relay + ":" + serverPort,
             ended + "completed (ProxyFallback)"}),
        "")
        << clientLog;
    const std::string serverLog = programLog(*server);
    EXPECT_EQ(
        firstMissingInOrder(
            serverLog, {", symmetric (STUN answers: ", "WebSocket: Sent NAT traversal response: Symmetric NAT",
                        "WebSocket: Updated peer endpoint for client " + clientId + " to " + relay + ":" + clientPort}),
        "")
        << serverLog;
    EXPECT_NE(endpoints(*client).find("\t" + relay + ":" + serverPort + "\n"), std::string::npos) << endpoints(*client);
    EXPECT_NE(endpoints(*server).find("\t" + relay + ":" + clientPort + "\n"), std::string::npos) << endpoints(*server);

    // The relay knows each side at its router's public address, and the tunnel's traffic crosses it both ways.
    const std::string relayed = QJsonDocument(session).toJson().toStdString();
    EXPECT_EQ(session.value("client_address").toString().section(':', 0, 0).toStdString(), NatLabAddresses::kRouterWan)
        << relayed;
    EXPECT_EQ(session.value("server_address").toString().section(':', 0, 0).toStdString(),
              NatLabAddresses::kServerRouterWan)
        << relayed;
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());
    const QJsonObject before = relaySession(serverId, clientId);
    EXPECT_TRUE(run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel}).succeeded())
        << handshakes(*client) << handshakes(*server) << logs(*client);
    const QJsonObject after = relaySession(serverId, clientId);
    EXPECT_GE(count(after, "client_to_server_packets") - count(before, "client_to_server_packets"), 3)
        << QJsonDocument(after).toJson().toStdString();
    EXPECT_GE(count(after, "server_to_client_packets") - count(before, "server_to_client_packets"), 3)
        << QJsonDocument(after).toJson().toStdString();

    // The server's window names the client's connection as relayed, not by the look of the relay's address.
    std::string row;
    EXPECT_TRUE(waitUntil(
        [&] {
            row = windowText(*server, "received ");
            return row.find("Relay") != std::string::npos;
        },
        kStartLimit))
        << row << lastWindowUseOutput() << logs(*server);
}

}  // namespace
