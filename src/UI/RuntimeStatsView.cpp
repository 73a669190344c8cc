/*
 * Turns a ServerStats snapshot into text. showStats() rewrites the summary and every table row
 * from the snapshot it is given and keeps no copy of it. Table items are created the first time a
 * cell is needed and reused by later refreshes. The accessors read the widgets back, so they
 * return the text being displayed.
 */
#include "UI/RuntimeStatsView.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Connection/RuntimeStatsManager.h"

namespace {

// The rounded figure in the cell hides the exact count, which a hover or a screen reader still offers.
void offerExactBytes(QTableWidgetItem* item, quint64 bytes) {
    const QString exact = RuntimeStatsView::tr("%1 bytes").arg(bytes);
    item->setToolTip(exact);
    item->setData(Qt::AccessibleDescriptionRole, exact);
}

}  // namespace

RuntimeStatsView::RuntimeStatsView(QWidget* parent)
    : QWidget(parent), summary(new QLabel(this)), table(new QTableWidget(0, ColumnCount, this)) {
    setWindowTitle(tr("Statistics"));
    setAccessibleName(tr("Statistics"));
    table->setAccessibleName(tr("Client devices"));
    // The order of these captions has to match the Column enum, which is also the order of the
    // cells in showStats().
    table->setHorizontalHeaderLabels({tr("Device"), tr("Endpoint"), tr("Connection"), tr("Received"), tr("Sent"),
                                      tr("Receive rate"), tr("Send rate"), tr("Health")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary);
    layout->addWidget(table, 1);
    // An empty snapshot fills the summary with zero figures, so the view is readable before the
    // first update arrives.
    showStats(ServerStats{});
}

QString RuntimeStatsView::summaryText() const { return summary->text(); }

// A row out of range has no item and yields an empty string.
QString RuntimeStatsView::cellText(int row, Column column) const {
    const auto* item = table->item(row, column);
    return item ? item->text() : QString();
}

int RuntimeStatsView::rowCount() const { return table->rowCount(); }

QString RuntimeStatsView::connectionTypeName(ConnectionStats::ConnectionType type) {
    switch (type) {
        case ConnectionStats::LocalNetwork:
            return tr("Local network");
        case ConnectionStats::Internet:
            return tr("Internet");
        case ConnectionStats::Relay:
            return tr("Relay");
        default:
            return tr("Unknown");
    }
}

void RuntimeStatsView::showStats(const ServerStats& stats) {
    // The two counts go in first and cannot contain a place marker; the four formatted texts are
    // then put in by a single call, so none of them is searched for markers.
    summary->setText(
        tr("%1 of %2 devices connected · received %3 (%4) · sent %5 (%6)")
            .arg(stats.connectedDevices)
            .arg(stats.devices.size())
            .arg(RuntimeStatsManager::formatBytes(stats.totalRxBytes), RuntimeStatsManager::formatRate(stats.rxRate),
                 RuntimeStatsManager::formatBytes(stats.totalTxBytes), RuntimeStatsManager::formatRate(stats.txRate)));
    // Shrinking deletes the surplus rows with their items; growing adds rows whose cells have no
    // item yet.
    table->setRowCount(static_cast<int>(stats.devices.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto& device = stats.devices[static_cast<std::size_t>(row)];
        // Listed in Column order. A device without a name is shown by its id, and one that is not
        // connected reads "disconnected" whatever its last health state was.
        const QString cells[ColumnCount] = {
            device.name.isEmpty() ? device.deviceId : device.name,
            device.endpoint,
            connectionTypeName(device.connectionType),
            RuntimeStatsManager::formatBytes(device.rxBytes),
            RuntimeStatsManager::formatBytes(device.txBytes),
            RuntimeStatsManager::formatRate(device.rxRate),
            RuntimeStatsManager::formatRate(device.txRate),
            device.isConnected ? RuntimeStatsManager::healthStateName(device.healthState) : tr("disconnected"),
        };
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = table->item(row, column);
            if (!item) {
                item = new QTableWidgetItem();
                table->setItem(row, column, item);
            }
            item->setText(cells[column]);
        }
        // Must follow the loop, since the cells of a new row have no items before it.
        offerExactBytes(table->item(row, ReceivedColumn), device.rxBytes);
        offerExactBytes(table->item(row, SentColumn), device.txBytes);
    }
}
