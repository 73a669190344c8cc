#pragma once

#include <QWidget>

#include "Connection/ConnectionStats.h"

class QLabel;
class QTableWidget;

// The server's statistics window: a summary line and one row per client device with its endpoint, how it
// connects, its byte counters, rates and health. Fed by RuntimeStatsManager::statsUpdated.
class RuntimeStatsView : public QWidget {
    Q_OBJECT

public:
    enum Column {
        DeviceColumn,
        EndpointColumn,
        TypeColumn,
        ReceivedColumn,
        SentColumn,
        ReceiveRateColumn,
        SendRateColumn,
        HealthColumn,
        ColumnCount
    };

    explicit RuntimeStatsView(QWidget* parent = nullptr);

    QString summaryText() const;
    QString cellText(int row, Column column) const;
    int rowCount() const;

    static QString connectionTypeName(ConnectionStats::ConnectionType type);

public slots:
    void showStats(const ServerStats& stats);

private:
    QLabel* summary;
    QTableWidget* table;
};
