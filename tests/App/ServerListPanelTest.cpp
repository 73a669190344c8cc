// The window's list of the user's servers: who is listed, which Connect buttons work, and what the
// buttons and the mode selector ask for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>

#include "UI/ServerListPanel.h"

namespace {

Server server(const QString& name, bool online, bool self = false) {
    Server made;
    made.name = name;
    made.isOnline = online;
    made.isCurrentDevice = self;
    return made;
}

QString idOf(const Server& server) { return server.id.toString(QUuid::WithoutBraces); }

TEST(ServerListPanelTest, ListsOtherServersAndConnectsOnlyAClientToAnOnlineOne) {
    ServerListPanel panel;
    const Server self = server("this one", true, true);
    const Server online = server("home", true);
    const Server offline = server("office", false);
    panel.setServers({self, online, offline});
    EXPECT_EQ(panel.serverCount(), 2);
    EXPECT_EQ(panel.connectButton(idOf(self)), nullptr);
    ASSERT_NE(panel.connectButton(idOf(online)), nullptr);
    ASSERT_NE(panel.connectButton(idOf(offline)), nullptr);
    EXPECT_TRUE(panel.connectButton(idOf(online))->isEnabled());
    EXPECT_FALSE(panel.connectButton(idOf(offline))->isEnabled());
    EXPECT_FALSE(panel.disconnectButton()->isEnabled());

    QSignalSpy connectRequests(&panel, &ServerListPanel::connectRequested);
    panel.connectButton(idOf(online))->click();
    ASSERT_EQ(connectRequests.count(), 1);
    EXPECT_EQ(connectRequests.first().at(0).toString(), idOf(online));

    panel.setConnectedServer(idOf(online));
    EXPECT_FALSE(panel.connectButton(idOf(online))->isEnabled());
    QSignalSpy disconnectRequests(&panel, &ServerListPanel::disconnectRequested);
    panel.disconnectButton()->click();
    EXPECT_EQ(disconnectRequests.count(), 1);

    panel.setConnectedServer({});
    panel.setMode("server");
    EXPECT_FALSE(panel.connectButton(idOf(online))->isEnabled()) << "a server offered to connect as a client";
}

TEST(ServerListPanelTest, TheModeSelectorAsksForTheChosenMode) {
    ServerListPanel panel;
    panel.setMode("client");
    EXPECT_EQ(panel.modeSelector()->currentData().toString(), "client");
    QSignalSpy selected(&panel, &ServerListPanel::modeSelected);
    const int serverIndex = panel.modeSelector()->findData("server");
    panel.modeSelector()->setCurrentIndex(serverIndex);
    emit panel.modeSelector()->activated(serverIndex);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.first().at(0).toString(), "server");
}

TEST(ServerListPanelTest, AServerListsItsClientsWithRemove) {
    ServerListPanel panel;
    PeerInfo client;
    client.deviceId = "c1";
    client.name = "laptop";
    client.isServer = false;
    PeerInfo otherServer;
    otherServer.deviceId = "s2";
    otherServer.name = "office";
    panel.setPeers({client, otherServer});
    EXPECT_EQ(panel.clientCount(), 1);
    EXPECT_EQ(panel.removeButton("s2"), nullptr);
    ASSERT_NE(panel.removeButton("c1"), nullptr);
    EXPECT_FALSE(panel.removeButton("c1")->isEnabled()) << "a client device offered to remove a client";

    panel.setMode("server");
    ASSERT_TRUE(panel.removeButton("c1")->isEnabled());
    QSignalSpy removals(&panel, &ServerListPanel::removeClientRequested);
    panel.removeButton("c1")->click();
    ASSERT_EQ(removals.count(), 1);
    EXPECT_EQ(removals.first().at(0).toString(), "c1");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
