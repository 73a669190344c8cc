#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>

// When to announce that a client device has become active: once it has been up for 5 seconds, and not again when
// it returns within 31 minutes of going offline. Keyed by the device id as the statistics report it.
class DeviceActiveNotices {
public:
    static constexpr qint64 kGraceSeconds = 1860;
    static constexpr qint64 kSettleSeconds = 5;

    enum class Outcome { Nothing, Announce, Drop };

    // One statistics report about a device; Announce when its notice is due and wanted, Drop when it is due but
    // the user does not want it.
    Outcome report(const QString& deviceId, bool connected, const QDateTime& now, bool wanted);

private:
    QMap<QString, bool> connectionStates;
    QMap<QString, QDateTime> connectedSince;
    QMap<QString, QDateTime> disconnectTimes;
};
