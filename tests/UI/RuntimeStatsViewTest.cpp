// The statistics window, offscreen, fed by the statistics engine on a fake clock.
#include <gmock/gmock.h>

#include <QAccessible>
#include <QApplication>
#include <QTableWidget>

#include "Connection/IRuntimeStatsSource.h"
#include "Connection/RuntimeStatsManager.h"
#include "UI/RuntimeStatsView.h"

namespace {

// Drives the real statistics engine into the window through the same signal a running program
// would use, with counters and time set by hand so that every figure is exact. The source answers
// with two account devices but only one tunnel peer. A call to updateStats makes the manager read
// the source and the clock, and statsUpdated hands the result to the view, whose cells, summary
// and accessible texts are then compared. Rates need two updates with the clock moved between
// them.
class OnePeerSource : public IRuntimeStatsSource {
public:
    OnePeerSource() {
        PeerInfo peer;
        peer.deviceId = "phone-id";
        peer.name = "Phone";
        // The account list holds the key as base64 text and the tunnel holds it as raw bytes. Both
        // must be made from the same 32 bytes, or the phone's row would find no traffic.
        peer.publicKey = QString::fromStdString(ConfigTypes::bytesToBase64(ConfigTypes::KeyBytes(32, 7)));
        peers.push_back(peer);
        // With neither a name nor a tunnel peer, this device's row falls back to its id and reads
        // "disconnected".
        PeerInfo silent;
        silent.deviceId = "tablet-id";
        peers.push_back(silent);
        ConfigTypes::PeerConfig tunnelPeer;
        tunnelPeer.publicKey = ConfigTypes::KeyBytes(32, 7);
        tunnelPeer.endpoint = "203.0.113.9:51820";
        runtime.peers.push_back(tunnelPeer);
    }
    std::optional<ConfigTypes::TunnelConfig> runtimeConfigFromTimer() override { return runtime; }
    std::string healthCheckData() override { return {}; }
    std::vector<PeerInfo> accountPeers() override { return peers; }

    ConfigTypes::TunnelConfig runtime;
    std::vector<PeerInfo> peers;
};

TEST(RuntimeStatsViewTest, ShowsEachDevicesTrafficAsTheEngineMeasuredIt) {
    OnePeerSource source;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    // The clock captures now by reference, so assigning to now moves the manager's time.
    RuntimeStatsManager manager(&source, nullptr, [&] { return now; });
    RuntimeStatsView view;
    QObject::connect(&manager, &RuntimeStatsManager::statsUpdated, &view, &RuntimeStatsView::showStats);
    view.show();
    EXPECT_EQ(view.rowCount(), 0);

    auto& peer = source.runtime.peers.front();
    peer.rxBytes = 1024;
    peer.txBytes = 0;
    peer.lastHandshakeTimeSec = static_cast<std::uint64_t>(now.toSecsSinceEpoch() - 5);
    // The first update is only the baseline. One second later the received count has grown from
    // 1024 to 2560, so the total is 2560 / 1024 = 2.5 KB and the rate 1536 B/s = 1.5 KB/s.
    manager.updateStats();
    now = now.addSecs(1);
    peer.rxBytes = 1024 + 1536;
    peer.txBytes = 2 * 1024 * 1024;
    manager.updateStats();

    ASSERT_EQ(view.rowCount(), 2);
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::DeviceColumn), "Phone");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::EndpointColumn), "203.0.113.9:51820");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::TypeColumn), "Internet");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::ReceivedColumn), "2.5 KB");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::ReceiveRateColumn), "1.5 KB/s");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::SendRateColumn), "2.0 MB/s");
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::HealthColumn), "healthy");
    EXPECT_EQ(view.cellText(1, RuntimeStatsView::DeviceColumn), "tablet-id");
    EXPECT_EQ(view.cellText(1, RuntimeStatsView::HealthColumn), "disconnected");
    EXPECT_EQ(view.summaryText(), "1 of 2 devices connected · received 2.5 KB (1.5 KB/s) · sent 2.0 MB (2.0 MB/s)");

    // The cells show rounded figures; a screen reader gets the exact counts.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view.findChild<QTableWidget*>());
    ASSERT_TRUE(table && table->tableInterface());
    EXPECT_EQ(table->text(QAccessible::Name), "Client devices");
    const auto exact = [&](int column) {
        return table->tableInterface()->cellAt(0, column)->text(QAccessible::Description);
    };
    EXPECT_EQ(exact(RuntimeStatsView::ReceivedColumn), "2560 bytes");
    EXPECT_EQ(exact(RuntimeStatsView::SentColumn), "2097152 bytes");

    // A device that leaves the account's list leaves the window.
    source.peers.pop_back();
    // The counters stay as they were for this second, so the rate falls to zero while the row
    // remains.
    now = now.addSecs(1);
    manager.updateStats();
    EXPECT_EQ(view.rowCount(), 1);
    EXPECT_EQ(view.cellText(0, RuntimeStatsView::ReceiveRateColumn), "0.0 B/s");
}

}  // namespace

int main(int argc, char** argv) {
    // Widgets need a living application object, so it is built before the tests run and outlasts
    // them.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
