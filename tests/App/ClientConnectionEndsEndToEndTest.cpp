// Every way a client's connection ends without its Disconnect button is reported as the end of the connection:
// the window leaves "Connected", the health checks stop and the last latency goes; a connection merely lost is
// taken up again once.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <string>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::waitUntil;

class ClientConnectionEndsEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    // Both signed in and linked, the client connected with a latency shown; the server's device id.
    std::string connectedServer() {
        const auto [serverId, clientId] = signInAndLinkBoth();
        if (HasFatalFailure()) return {};
        clientDeviceId = clientId;
        connectClientToServer(serverId);
        if (HasFatalFailure()) return {};
        EXPECT_TRUE(waitUntil([&] { return showsLatencyAndConnected(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*client);
        return serverId;
    }

    // True when the service hears the client's link from the server's address: the link runs through the
    // tunnel, as it does once the program has moved it there after the tunnel took the default route.
    bool clientLinkRunsThroughServer(const std::string& serverId) const {
        std::string serverAddress;
        std::string clientAddress;
        for (const auto& link : control("/control/links").value("links").toArray()) {
            const QJsonObject fields = link.toObject();
            const std::string device = fields.value("device_id").toString().toStdString();
            const std::string address = fields.value("peer_address").toString().toStdString();
            if (device == serverId) serverAddress = address;
            if (device == clientDeviceId) clientAddress = address;
        }
        return !serverAddress.empty() && clientAddress == serverAddress;
    }

    // The client's connection ended for the reason: logged as lost (or, asked for, as ended), and its window shows
    // neither the tunnel nor a latency any more.
    void expectConnectionEnded(const std::string& serverId, const std::string& reason, const char* how = "lost") {
        EXPECT_TRUE(
            waitUntil([&] { return logHas(*client, "MainApp: Connection to " + serverId + " " + how + ": " + reason); },
                      kStartLimit))
            << logs(*client);
        EXPECT_TRUE(waitUntil([&] { return showsNoConnection(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*client);
    }

    // How long a reconnect that should not come is given to show itself.
    static constexpr auto kQuietLimit = std::chrono::seconds(20);
    std::string clientDeviceId;
};

// A lost connection is taken up again once by the program itself: the server is still there.
TEST_F(ClientConnectionEndsEndToEndTest, ATunnelLostToAHelperRestartEndsTheConnectionAndItIsTakenUpAgain) {
    const std::string serverId = connectedServer();
    ASSERT_FALSE(HasFatalFailure());
    restartHelper(*client);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil(
        [&] {
            return logHas(*client, "MainApp: Connection to " + serverId +
                                       " lost: the tunnel was gone when Quillmere's helper was reinitialized");
        },
        kStartLimit))
        << logs(*client);
    EXPECT_TRUE(waitUntil(
        [&] { return logHas(*client, "UIController: Reconnecting to " + serverId + " after the connection was lost"); },
        kStartLimit))
        << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return showsLatencyAndConnected(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
}

TEST_F(ClientConnectionEndsEndToEndTest, AServerThatDropsTheClientEndsTheConnection) {
    const std::string serverId = connectedServer();
    ASSERT_FALSE(HasFatalFailure());
    // Removed while its link still ran outside the tunnel, the client would hear nothing: what the service sent
    // would take the old path, and once the server cut the tunnel no new link could reach the service.
    ASSERT_TRUE(waitUntil([&] { return clientLinkRunsThroughServer(serverId); }, kStartLimit))
        << QJsonDocument(control("/control/links")).toJson().toStdString() << logs(*client);
    // The client's page on the server's overview: remove, then confirm.
    ASSERT_TRUE(removeFirstClientUntil(*server, [&] { return !granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << serviceLog();
    // The service also ends the removed device's session; whichever the client hears first ends the connection.
    EXPECT_TRUE(waitUntil(
        [&] {
            return logHas(*client, "MainApp: Connection to " + serverId +
                                       " lost: the server no longer has this device as its client") ||
                   logHas(*client, "MainApp: Token is confirmed invalid, logging out...");
        },
        kStartLimit))
        << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return showsNoConnection(); }, kStartLimit)) << lastWindowUseOutput() << logs(*client);
    // Ended for good: the ladder does not start for that server again.
    const std::string ladderStart = "ClientConnectionManager: Starting connection to server " + serverId;
    const std::size_t starts = timesInLog(*client, ladderStart);
    EXPECT_FALSE(waitUntil(
        [&] { return timesInLog(*client, ladderStart) > starts || logHas(*client, "UIController: Reconnecting to"); },
        kQuietLimit))
        << logs(*client);
}

TEST_F(ClientConnectionEndsEndToEndTest, SwitchingToServerModeEndsTheConnection) {
    const std::string serverId = connectedServer();
    ASSERT_FALSE(HasFatalFailure());
    // Server mode from the settings, which the device list's bottom bar opens, and its confirmation.
    ASSERT_TRUE(pressButton(*client, "Settings")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return clickSwitch(*client, "Server Mode"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*client, "Switch"); }, kStartLimit)) << lastWindowUseOutput();
    // Asked for: no loss is told or logged.
    expectConnectionEnded(serverId, "this device switched to server mode", "ended");
    EXPECT_FALSE(logHas(*client, "UIController: Connection to " + serverId + " lost")) << logs(*client);
    EXPECT_FALSE(logHas(*client, "UIController: Not reconnecting")) << logs(*client);
}

}  // namespace
