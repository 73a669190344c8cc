// One client's page: what it shows from the running peer and the statistics, what it copies, and what it asks.
#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Connection/RuntimeStatsManager.h"
#include "FakeServerTunnelView.h"
#include "IsolatedAppEnvironment.h"
#include "UI/ServerOverview/BandwidthGraphWidget.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/ThemedTest.h"

namespace {

// Drives one client's page through its public calls and reads the outcome from its labels, found
// by accessible name, from the copied text and from its signals. setClientInfo chooses the client
// and asks the tunnel view for the running configuration; onClientStatsUpdated then brings the
// traffic figures. The fake view answers at once unless its hold flag is set, which lets a test
// change the client or stop the tunnel between question and answer. Peers are matched by public
// key, so runningPeer and peerInfo must be given the same key number.
QString labelFor(QWidget& screen, const QString& accessibleName) {
    // The first match wins, which is why a test that needs both labels named "Address" gathers
    // them itself.
    for (QLabel* label : screen.findChildren<QLabel*>())
        if (label->accessibleName() == accessibleName) return label->text();
    return "<no such label>";
}

ConfigTypes::PeerConfig runningPeer(std::uint8_t key) {
    ConfigTypes::PeerConfig peer;
    peer.publicKey = keyOf(key);
    peer.allowedIps = {"10.8.0.7/32", "fd00::7/128"};
    peer.endpoint = "198.51.100.4:51820";
    peer.persistentKeepalive = 25;
    // Both secrets are filled in so that the copied text can be shown to leave them out; with
    // empty fields that check would prove nothing.
    peer.privateKey = keyOf(0xEE);
    peer.presharedKey = keyOf(0xDD);
    return peer;
}

QString base64Key(std::uint8_t key) { return QString::fromStdString(ConfigTypes::bytesToBase64(keyOf(key))); }

PeerInfo peerInfo(const QString& id, const QString& name, std::uint8_t key) {
    PeerInfo peer;
    peer.deviceId = id;
    peer.name = name;
    // The running configuration holds the key as raw bytes while PeerInfo holds Base64, so the
    // page has to convert one to compare them.
    peer.publicKey = base64Key(key);
    return peer;
}

class ClientDetailsScreenTest : public ThemedTest<ThemeManager::Light> {
protected:
    void SetUp() override {
        // The notification switch is stored in QSettings, so a value left by an earlier test would
        // show up in the next one.
        QSettings().clear();
        ConfigTypes::TunnelConfig config;
        config.peers = {runningPeer(0x11), runningPeer(0x22)};
        // The second peer is the sparse one: a keepalive of 0 and no endpoint, against 25 seconds
        // and a fixed endpoint for the first.
        config.peers[1].persistentKeepalive = 0;
        config.peers[1].endpoint.reset();
        view.running = config;
        view.clientAddresses = {{base64Key(0x11), "100.117.17.17"}, {base64Key(0x22), "100.117.34.34"}};
        screen.setTunnelView(&view);
        // The page has to be visible, because it ignores statistics while hidden.
        screen.show();
    }

    // Declared before the screen, so it is destroyed after the screen that was given its address.
    FakeServerTunnelView view;
    ClientDetailsScreen screen;
};

TEST_F(ClientDetailsScreenTest, ShowsAndCopiesTheRunningPeerWithoutItsSecrets) {
    // The view does not hold here, so the running peer has been delivered by the time this call
    // returns.
    screen.setClientInfo(peerInfo("dev-a", "Laptop", 0x11), "203.0.113.9:1000");
    EXPECT_EQ(labelFor(screen, "Address"), "198.51.100.4:51820") << "the running endpoint wins";
    EXPECT_EQ(labelFor(screen, "Tunnel IP"), "100.117.17.17");
    EXPECT_EQ(labelFor(screen, "Allowed IPs"), "10.8.0.7/32, fd00::7/128");
    EXPECT_EQ(labelFor(screen, "Persistent Keepalive"), "25 seconds");
    const QString text = screen.peerConfigText();
    EXPECT_EQ(text, QString("[Peer]\nPublicKey = %1\nAllowedIPs = 10.8.0.7/32, fd00::7/128\n"
                            "Endpoint = 198.51.100.4:51820\nPersistentKeepalive = 25\n")
                        .arg(QString::fromStdString(ConfigTypes::bytesToBase64(keyOf(0x11)))));
    EXPECT_FALSE(text.contains(QString::fromStdString(ConfigTypes::bytesToBase64(keyOf(0xEE)))));
    EXPECT_FALSE(text.contains(QString::fromStdString(ConfigTypes::bytesToBase64(keyOf(0xDD)))));

    for (QPushButton* button : screen.findChildren<QPushButton*>())
        if (button->accessibleName() == "Copy peer configuration") button->click();
    // The button has to copy the very text that was checked for secrets above.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
}

TEST_F(ClientDetailsScreenTest, PeerWithoutKeepaliveOrWithoutRunningEntry) {
    screen.setClientInfo(peerInfo("dev-b", "Phone", 0x22), "203.0.113.9:1000");
    EXPECT_EQ(labelFor(screen, "Persistent Keepalive"), "Off");
    EXPECT_EQ(labelFor(screen, "Address"), "203.0.113.9:1000") << "no running endpoint: the given address";
    EXPECT_FALSE(screen.peerConfigText().contains("PersistentKeepalive"));
    EXPECT_FALSE(screen.peerConfigText().contains("Endpoint"));

    // Key 0x33 is in neither the running peers nor the tunnel addresses, and no address is passed,
    // so nothing can fill these rows.
    screen.setClientInfo(peerInfo("dev-c", "Unknown", 0x33), QString());
    for (const char* row : {"Public Key", "Allowed IPs", "Persistent Keepalive", "Address", "Tunnel IP"})
        EXPECT_EQ(labelFor(screen, row), "-") << row;
    EXPECT_TRUE(screen.peerConfigText().isEmpty());
}

// The helper's answer comes later: it fills the page only while the page shows the client it was asked for, and
// a tunnel no longer running clears what an earlier answer showed. The tunnel address needs no helper.
TEST_F(ClientDetailsScreenTest, TheRunningPeerIsShownWhenTheHelperAnswersForTheClientStillShown) {
    view.hold = true;
    // The read is now queued in the view, so what shows next comes from the arguments and from
    // clientAddresses alone.
    screen.setClientInfo(peerInfo("dev-a", "Laptop", 0x11), "203.0.113.9:1000");
    EXPECT_EQ(labelFor(screen, "Address"), "203.0.113.9:1000") << "the given address until the helper answers";
    EXPECT_EQ(labelFor(screen, "Tunnel IP"), "100.117.17.17") << "the tunnel address shows at once";
    view.answerHeld();
    EXPECT_EQ(labelFor(screen, "Tunnel IP"), "100.117.17.17");
    EXPECT_EQ(labelFor(screen, "Address"), "198.51.100.4:51820");

    const auto running = view.running;
    // The fake passes on what runs at the time of answering, so this read will report no
    // configuration at all.
    view.running.reset();
    screen.setClientInfo(peerInfo("dev-a", "Laptop", 0x11), "203.0.113.9:1000");
    view.answerHeld();
    for (const char* row : {"Public Key", "Allowed IPs", "Persistent Keepalive"})
        EXPECT_EQ(labelFor(screen, row), "-") << row << ": the stopped tunnel's peer is still shown";
    QStringList addresses;  // the connection's, then the running peer's endpoint
    for (QLabel* label : screen.findChildren<QLabel*>())
        if (label->accessibleName() == "Address") addresses << label->text();
    // The address given for the connection survives the stop, while the running peer's endpoint is
    // cleared.
    EXPECT_EQ(addresses, (QStringList{"203.0.113.9:1000", "-"}));
    EXPECT_TRUE(screen.peerConfigText().isEmpty());

    view.running = running;
    screen.setClientInfo(peerInfo("dev-a", "Laptop", 0x11), QString());
    // Two reads are now held, dev-a's first. Both will deliver the same whole configuration, so
    // the page can tell them apart only by the client it remembers having asked for.
    screen.setClientInfo(peerInfo("dev-b", "Phone", 0x22), QString());
    EXPECT_EQ(labelFor(screen, "Tunnel IP"), "100.117.34.34");
    EXPECT_EQ(labelFor(screen, "Persistent Keepalive"), "-") << "the last client's peer under the new client's name";
    // Answers dev-a's read while dev-b is shown; accepting it for dev-a would put "25 seconds" on
    // the page.
    view.answerHeld();
    EXPECT_EQ(labelFor(screen, "Persistent Keepalive"), "-") << "an answer for the last client was shown";
    view.answerHeld();
    // The second answer is dev-b's own, and its keepalive of 0 reads as "Off".
    EXPECT_EQ(labelFor(screen, "Persistent Keepalive"), "Off");
    EXPECT_TRUE(view.held.empty());
}

// Sent bytes equal received bytes and the rate is fixed at 1536, so a case varies the total, the
// state and the handshake alone.
ConnectionStats statsOf(const QString& id, bool connected, quint64 rx, const QDateTime& handshake) {
    ConnectionStats stats;
    stats.deviceId = id;
    stats.isConnected = connected;
    stats.rxBytes = rx;
    stats.txBytes = rx;
    stats.rxRate = 1536;
    stats.lastHandshake = handshake;
    return stats;
}

TEST_F(ClientDetailsScreenTest, StatisticsOfTheShownDeviceOnly) {
    screen.setClientInfo(peerInfo("dev-a", "Laptop", 0x11), QString());
    const QDateTime handshake(QDate(2025, 3, 5), QTime(14, 7, 9));
    // 1536 bytes are 1.5 KB. A connected device with no traffic shows "0.0 B", an offline one with
    // none shows "-", and a handshake at the epoch counts as never seen. The last case expects
    // what the one before it left on the page, so the order of these two matters.
    const struct {
        const char* what;
        ConnectionStats stats;
        QString downloaded, rate, lastCaption, last;
        bool graphs;
    } cases[] = {
        {"connected", statsOf("dev-a", true, 1536, handshake), "1.5 KB", "↓ 1.5 KB/s", "Last Active",
         "2025-03-05 14:07:09", true},
        {"connected, no handshake", statsOf("dev-a", true, 0, QDateTime()), "0.0 B", "↓ 1.5 KB/s", "Last Active", "-",
         true},
        {"offline", statsOf("dev-a", false, 2048, handshake), "2.0 KB", " ", "Last seen", "Mar 5, 2025 at 2:07 PM",
         false},
        {"offline, never seen", statsOf("dev-a", false, 0, QDateTime::fromSecsSinceEpoch(0)), "-", " ", "Last seen",
         "-", false},
        {"another device", statsOf("dev-x", true, 99999, handshake), "-", " ", "Last seen", "-", false},
    };
    for (const auto& each : cases) {
        screen.onClientStatsUpdated(each.stats.deviceId, each.stats);
        EXPECT_EQ(labelFor(screen, "Downloaded"), each.downloaded) << each.what;
        EXPECT_EQ(labelFor(screen, "Downloaded rate"), each.rate) << each.what;
        // The value's accessible name stays "Last Active" even when the visible caption changes to
        // "Last seen", so the caption is looked for separately by its text.
        EXPECT_EQ(labelFor(screen, "Last Active"), each.last) << each.what;
        bool captionSeen = false;
        for (QLabel* label : screen.findChildren<QLabel*>()) captionSeen |= label->text() == each.lastCaption;
        EXPECT_TRUE(captionSeen) << each.what;
        EXPECT_EQ(screen.findChild<BandwidthGraphWidget*>()->isVisible(), each.graphs) << each.what;
    }
    screen.hide();
    // These 4096 bytes would read "4.0 KB" had the page taken them.
    screen.onClientStatsUpdated("dev-a", statsOf("dev-a", true, 4096, handshake));
    EXPECT_EQ(labelFor(screen, "Downloaded"), "-") << "hidden screens ignore statistics";
}

TEST_F(ClientDetailsScreenTest, RemovalNamesTheDeviceAndNotificationsAreKeptPerDevice) {
    QSignalSpy removal(&screen, &ClientDetailsScreen::removePeerRequested);
    for (QPushButton* button : screen.findChildren<QPushButton*>())
        if (button->accessibleName() == "Remove device") button->click();
    EXPECT_EQ(removal.count(), 0) << "nothing shown yet";
    // The peer has no name, so the request carries the device id in place of the name as well.
    screen.setClientInfo(peerInfo("dev-n", QString(), 0x11), QString());
    screen.onRemovePeerClicked();
    ASSERT_EQ(removal.count(), 1);
    EXPECT_EQ(removal[0][0].toString(), "dev-n");
    EXPECT_EQ(removal[0][1].toString(), "dev-n");

    auto* box = screen.findChild<QCheckBox*>();
    screen.setClientInfo(peerInfo("dev-a", "A", 0x11), QString());
    box->setChecked(true);
    // Loading dev-b switches the box off, and that change must not be stored as dev-a's setting;
    // going back to dev-a below proves it was not.
    screen.setClientInfo(peerInfo("dev-b", "B", 0x22), QString());
    EXPECT_FALSE(box->isChecked());
    screen.setClientInfo(peerInfo("dev-a", "A", 0x11), QString());
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(QSettings().value("device_notifications/dev-a").toBool());
    EXPECT_FALSE(QSettings().value("device_notifications/dev-b", false).toBool());
}

// The page's log, in a home of the test's own, with the statistics it reads its history from.
class ClientDetailsScreenLogTest : public ClientDetailsScreenTest {
protected:
    void SetUp() override {
        ClientDetailsScreenTest::SetUp();
        screen.setRuntimeStatsManager(&stats);
    }
    // The manager belongs to this class and is destroyed before the screen in the base class, so
    // the screen has to let go of it first.
    void TearDown() override { screen.setRuntimeStatsManager(nullptr); }

    // Declared before the manager, so the test's own home exists for the whole of the manager's
    // life.
    IsolatedAppEnvironment environment;
    RuntimeStatsManager stats{nullptr};
};

TEST_F(ClientDetailsScreenLogTest, ShowingAClientLogsItsIdItsNotificationSettingAndItsHistory) {
    // Stored before the client is shown, since the setting is read on showing it: true is logged
    // as 1, and dev-b without a stored value as 0.
    QSettings().setValue("device_notifications/dev-a", true);
    screen.setClientInfo(peerInfo("dev-a", "A", 0x11), QString());
    screen.setClientInfo(peerInfo("dev-b", "B", 0x22), QString());
    const QString log = environment.currentLog();
    for (const char* line :
         {"ClientDetailsScreen::setClientInfo - Set currentDeviceId to: dev-a",
          "ClientDetailsScreen: Loaded notification setting for dev-a: 1", "Initial history for dev-a - size: 0",
          "ClientDetailsScreen: Loaded notification setting for dev-b: 0"})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(ClientDetailsScreenTest, GraphTitleNamesTheSpanTheGraphsDraw) {
    // Stays false when no label starts with the title, so a missing title fails the test just as a
    // wrong span does.
    bool titled = false;
    for (QLabel* label : screen.findChildren<QLabel*>())
        if (label->text().startsWith("Speed History"))
            titled = label->text() == QString("Speed History (%1 s)").arg(BandwidthGraphWidget::kWindowSeconds);
    EXPECT_TRUE(titled);
    screen.setEmbedded(true);
    screen.setClientInfo(peerInfo("dev-a", "A", 0x11), QString());
    // Connected statistics would bring up the graphs on a page that is not embedded, so it is the
    // embedding that keeps them away here.
    screen.onClientStatsUpdated("dev-a", statsOf("dev-a", true, 1, QDateTime::currentDateTime()));
    const auto* graphSection = screen.findChild<QFrame*>("graphSection");
    ASSERT_NE(graphSection, nullptr);
    EXPECT_FALSE(graphSection->isVisible()) << "embedded pages have no graphs";
}

}  // namespace
