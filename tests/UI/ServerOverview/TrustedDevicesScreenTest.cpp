// The account's devices: rows in the service's order, the empty row, and deletion requests that carry the id the
// row was built with.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Theme/ThemeManager.h"

namespace {

PeerInfo peer(const QString& id, const QString& name) {
    PeerInfo info;
    info.deviceId = id;
    info.name = name;
    return info;
}

QString nameAt(QTableWidget* table, int row) {
    auto* label = qobject_cast<QLabel*>(table->cellWidget(row, 0));
    return label ? label->text() : table->cellWidget(row, 0)->findChild<QLabel*>()->text();
}

QPushButton* deleteAt(QTableWidget* table, int row) { return table->cellWidget(row, 1)->findChild<QPushButton*>(); }

TEST(TrustedDevicesScreenTest, RowsFollowThePeerList) {
    TrustedDevicesScreen screen;
    QTableWidget* table = screen.table();
    const struct {
        std::vector<PeerInfo> peers;
        std::vector<QString> names;
        int minimumHeight;
    } cases[] = {
        {{}, {"No trusted devices found"}, 30},
        {{peer("p1", "Laptop"), peer("p2", QString()), peer("p3", "Phone")},
         {"Laptop", "Unnamed Device", "Phone"},
         150},
        {{peer("p3", "Phone")}, {"Phone"}, 70},
    };
    for (const auto& each : cases) {
        screen.setPeers(each.peers);
        ASSERT_EQ(table->rowCount(), int(each.names.size()));
        for (int row = 0; row < table->rowCount(); ++row) EXPECT_EQ(nameAt(table, row), each.names[row]);
        EXPECT_EQ(table->minimumHeight(), each.minimumHeight);
        EXPECT_EQ(table->columnSpan(0, 0), each.peers.empty() ? 2 : 1);
    }
}

TEST(TrustedDevicesScreenTest, DeleteAsksWithTheRowsOwnDevice) {
    TrustedDevicesScreen screen;
    QSignalSpy removal(&screen, &TrustedDevicesScreen::removePeerRequested);
    screen.setPeers({peer("p1", "Laptop"), peer("p2", QString())});
    deleteAt(screen.table(), 1)->click();
    ASSERT_EQ(removal.count(), 1);
    EXPECT_EQ(removal[0][0].toString(), "p2");
    EXPECT_EQ(removal[0][1].toString(), "Unnamed Device");
    EXPECT_EQ(screen.table()->rowCount(), 2) << "the row stays until the service's list drops it";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ThemeManager::instance()->setThemeMode(ThemeManager::Dark);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
