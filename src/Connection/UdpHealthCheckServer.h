#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <memory>

#include "Signalling/LinkClock.h"

class QUdpSocket;

// Listens for device health datagrams (a JSON object naming the source device, or the bare device id) and keeps
// per device when it was last heard of and how often; a device is connected on its first datagram and
// disconnected once silent for longer than the time-out (checked every 5000 ms). It never answers.
class UdpHealthCheckServer : public QObject {
    Q_OBJECT
public:
    struct DeviceHealth {
        QDateTime lastSeen;
        QHostAddress address;
        quint16 senderPort = 0;
        int healthCheckCount = 0;
        bool isConnected = false;
    };

    struct HealthCheckPacket {
        QString sourceDeviceId;
        QString targetDeviceId;
        QDateTime timestamp;
        int sequence = 0;
    };

    static constexpr int kTimeoutCheckIntervalMs = 5000;
    static constexpr int kMaxBareIdLength = 100;
    // Ids are not authenticated: a sender making up new ones must not grow the table without bound.
    static constexpr int kMaxDevices = 4096;

    explicit UdpHealthCheckServer(quint16 port = 7778, QObject* parent = nullptr,
                                  std::shared_ptr<LinkClock> clock = nullptr);
    ~UdpHealthCheckServer() override;

    bool start();
    void stop();
    bool isRunning() const;
    void setPort(quint16 port);
    void setTimeoutSeconds(int seconds);
    // The port bound while running (the one the system chose when the port is 0).
    quint16 localPort() const;

    QStringList connectedDevices() const;
    int healthCheckCount(const QString& deviceId) const;
    QDateTime lastHealthCheckTime(const QString& deviceId) const;

    // A time carried in the datagram that lies after receivedAt is taken as receivedAt.
    static HealthCheckPacket parseHealthCheckPacket(const QByteArray& data, const QHostAddress& sender,
                                                    const QDateTime& receivedAt);

signals:
    void healthCheckReceived(QString sourceDeviceId, QDateTime timestamp);
    void deviceConnected(QString deviceId);
    void deviceDisconnected(QString deviceId);

private slots:
    void processPendingDatagrams();
    void checkTimeouts();

private:
    void recordHealthCheck(const QString& deviceId, const QDateTime& timestamp);
    QDateTime now() const;

    std::shared_ptr<LinkClock> clock;
    QUdpSocket* socket;
    std::unique_ptr<LinkTimer> timeoutTimer;
    quint16 port;
    int timeoutSeconds = 30;
    QMap<QString, DeviceHealth> devices;
    bool tableFullLogged = false;
};
