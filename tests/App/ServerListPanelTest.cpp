// The stand-in's mode selector and a server's list of its clients, and what they ask for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>

#include "UI/ServerListPanel.h"

namespace {

TEST(ServerListPanelTest, TheModeSelectorAsksForTheChosenMode) {
    ServerListPanel panel;
    panel.setMode("client");
    EXPECT_EQ(panel.modeSelector()->currentData().toString(), "client");
    // The spy starts after setMode, so the count below holds only what the selection itself
    // triggers.
    QSignalSpy selected(&panel, &ServerListPanel::modeSelected);
    const int serverIndex = panel.modeSelector()->findData("server");
    panel.modeSelector()->setCurrentIndex(serverIndex);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the test
    // emits it by hand; a panel that reported both the index change and the activation would count
    // 2.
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
    // isServer keeps its default, which must mean a server: of these two peers only c1 is counted
    // and gets a button.
    PeerInfo otherServer;
    otherServer.deviceId = "s2";
    otherServer.name = "office";
    panel.setPeers({client, otherServer});
    EXPECT_EQ(panel.clientCount(), 1);
    EXPECT_EQ(panel.removeButton("s2"), nullptr);
    ASSERT_NE(panel.removeButton("c1"), nullptr);
    EXPECT_FALSE(panel.removeButton("c1")->isEnabled()) << "a client device offered to remove a client";

    // The peers are not set again, so the mode change alone must enable the existing client's
    // button.
    panel.setMode("server");
    ASSERT_TRUE(panel.removeButton("c1")->isEnabled());
    QSignalSpy removals(&panel, &ServerListPanel::removeClientRequested);
    panel.removeButton("c1")->click();
    ASSERT_EQ(removals.count(), 1);
    EXPECT_EQ(removals.first().at(0).toString(), "c1");
}

}  // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before the first widget, and it must outlive the tests.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
