// The account's devices: rows in the service's order, the empty row, and deletion requests that carry the id the
// row was built with.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>

#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/ThemedTest.h"

namespace {

using TrustedDevicesScreenTest = ThemedTest<ThemeManager::Dark>;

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

// A window of its own opens in the middle of the primary screen; a page of another is placed by it.
TEST_F(TrustedDevicesScreenTest, AloneItOpensInTheMiddleOfThePrimaryScreen) {
    TrustedDevicesScreen alone;
    const QSize area = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_EQ(alone.pos(), QPoint(area.width() / 2 - alone.width() / 2, area.height() / 2 - alone.height() / 2));
    QWidget window;
    TrustedDevicesScreen page(&window);
    EXPECT_EQ(page.pos(), QPoint(0, 0));
}

TEST_F(TrustedDevicesScreenTest, RowsFollowThePeerList) {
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

// Delete asks over the screen first; only a confirmation requests the removal, for the device the row was built
// with even when a newer list came meanwhile.
TEST_F(TrustedDevicesScreenTest, DeleteAsksFirstAndConfirmsTheRowsOwnDevice) {
    TrustedDevicesScreen screen;
    screen.resize(460, 560);
    screen.show();
    QSignalSpy removal(&screen, &TrustedDevicesScreen::removePeerConfirmed);
    screen.setPeers({peer("p1", "Laptop"), peer("p2", QString())});
    deleteAt(screen.table(), 1)->click();
    QWidget* prompt = screen.findChild<QWidget*>("inAppPromptOverlay", Qt::FindDirectChildrenOnly);
    ASSERT_NE(prompt, nullptr);
    QStringList texts;
    for (QLabel* label : prompt->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Delete Device")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Are you sure you want to remove this device?")) << texts.join('|').toStdString();
    EXPECT_EQ(removal.count(), 0) << "nothing is requested before the answer";

    screen.setPeers({peer("p3", "Phone")});
    QPushButton* confirm = nullptr;
    for (QPushButton* button : prompt->findChildren<QPushButton*>())
        if (button->text() == "Delete") confirm = button;
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    ASSERT_EQ(removal.count(), 1);
    EXPECT_EQ(removal[0][0].toString(), "p2");
    EXPECT_EQ(screen.table()->rowCount(), 1) << "the row goes only with the service's next list";
}

}  // namespace
