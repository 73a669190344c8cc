/*
 * Turns incoming datagrams into a table of devices and signals when one appears or falls silent.
 * Each datagram is parsed to a device id and a time, checked against the table limit and recorded;
 * a repeating timer then compares the recorded times with the clock. Entries stay in the table
 * after a disconnection, so counts and last times survive time-outs and restarts. Only the
 * connected flag decides whether the next datagram announces the device again.
 */
#include "Connection/UdpHealthCheckServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "Utils/Logger.h"

// The timer is created from this->clock, because the parameter of the same name may be null or
// already moved from. It also relies on the clock member being declared before the timer.
UdpHealthCheckServer::UdpHealthCheckServer(quint16 port, QObject* parent, std::shared_ptr<LinkClock> clock)
    : QObject(parent),
      clock(clock ? std::move(clock) : std::make_shared<SystemLinkClock>()),
      socket(new QUdpSocket(this)),
      timeoutTimer(this->clock->createTimer(false)),
      port(port) {
    connect(socket, &QUdpSocket::readyRead, this, &UdpHealthCheckServer::processPendingDatagrams);
    timeoutTimer->setCallback([this] { checkTimeouts(); });
}

// Stopping here means that devices still connected are reported as disconnected before the object
// goes away.
UdpHealthCheckServer::~UdpHealthCheckServer() { stop(); }

QDateTime UdpHealthCheckServer::now() const { return QDateTime::fromMSecsSinceEpoch(clock->nowMs()); }

bool UdpHealthCheckServer::start() {
    if (isRunning()) return true;
    if (!socket->bind(QHostAddress::Any, port)) {
        Logger::error(
            QStringLiteral("UdpHealthCheckServer: Failed to bind to port %1: %2").arg(port).arg(socket->errorString()),
            __FILE__, __LINE__);
        return false;
    }
    // Started only after a successful bind, so a failed start leaves no timer running.
    timeoutTimer->start(kTimeoutCheckIntervalMs);
    Logger::info(QStringLiteral("UdpHealthCheckServer: Started listening on port %1").arg(port), __FILE__, __LINE__);
    return true;
}

void UdpHealthCheckServer::stop() {
    timeoutTimer->stop();
    if (isRunning()) {
        socket->close();
        Logger::info(QStringLiteral("UdpHealthCheckServer: Stopped"), __FILE__, __LINE__);
    }
    // Runs even if the socket was not bound. Clearing the flag makes a device's first datagram
    // after a restart emit deviceConnected again.
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (!it->isConnected) continue;
        it->isConnected = false;
        emit deviceDisconnected(it.key());
    }
}

bool UdpHealthCheckServer::isRunning() const { return socket->state() == QAbstractSocket::BoundState; }

quint16 UdpHealthCheckServer::localPort() const { return socket->localPort(); }

void UdpHealthCheckServer::setPort(quint16 newPort) {
    if (newPort == port) return;
    if (isRunning()) {
        // The old socket has to be closed first, since start() returns at once while it is bound.
        // Connected devices are therefore reported as disconnected on a port change.
        stop();
        port = newPort;
        start();
    } else {
        port = newPort;
    }
}

void UdpHealthCheckServer::setTimeoutSeconds(int seconds) { timeoutSeconds = seconds; }

QStringList UdpHealthCheckServer::connectedDevices() const {
    QStringList connected;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        if (it->isConnected) connected << it.key();
    }
    return connected;
}

int UdpHealthCheckServer::healthCheckCount(const QString& deviceId) const {
    // An unknown id yields a default entry, so the count is 0, and the lookup adds nothing to the
    // table.
    return devices.value(deviceId).healthCheckCount;
}

QDateTime UdpHealthCheckServer::lastHealthCheckTime(const QString& deviceId) const {
    // For an unknown id this is an invalid QDateTime.
    return devices.value(deviceId).lastSeen;
}

UdpHealthCheckServer::HealthCheckPacket UdpHealthCheckServer::parseHealthCheckPacket(const QByteArray& data,
                                                                                     const QHostAddress& sender,
                                                                                     const QDateTime& receivedAt) {
    HealthCheckPacket packet;
    try {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(data, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            packet.sourceDeviceId = object.value(QStringLiteral("source_device_id")).toString();
            packet.targetDeviceId = object.value(QStringLiteral("target_device_id")).toString();
            packet.sequence = object.value(QStringLiteral("sequence")).toInt();
            // Going through a variant also accepts a time written as a string. A missing or
            // unreadable one gives 0, which the test below replaces with the arrival time.
            const qint64 sentMs = object.value(QStringLiteral("timestamp")).toVariant().toLongLong();
            // The sender's clock cannot put its datagram after its arrival: that would keep it connected for as
            // long as the clock is ahead.
            packet.timestamp = sentMs < 1 || sentMs > receivedAt.toMSecsSinceEpoch()
                                   ? receivedAt
                                   : QDateTime::fromMSecsSinceEpoch(sentMs);
            // A JSON object without a source id returns here with that field empty and is not
            // retried as a bare id; the caller then skips it.
            return packet;
        }
        const QString text = QString::fromUtf8(data).trimmed();
        // Whatever did not parse as a JSON object is taken as the id itself, if it has 1 to 99
        // characters after trimming.
        if (!text.isEmpty() && text.size() < kMaxBareIdLength) {
            packet.sourceDeviceId = text;
            packet.timestamp = receivedAt;
        }
    } catch (const std::exception&) {
        Logger::warning(
            QStringLiteral("UdpHealthCheckServer: Failed to parse health check packet from %1").arg(sender.toString()),
            __FILE__, __LINE__);
        return HealthCheckPacket{};
    }
    return packet;
}

void UdpHealthCheckServer::processPendingDatagrams() {
    // Drains the socket, because Qt does not emit readyRead again for new datagrams while earlier
    // ones are left unread.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        const HealthCheckPacket packet = parseHealthCheckPacket(datagram.data(), datagram.senderAddress(), now());
        if (packet.sourceDeviceId.isEmpty()) continue;
        // A full table shuts out only new ids; devices already in it keep being recorded. Entries
        // are not removed, so the warning is logged once instead of for each ignored datagram.
        if (!devices.contains(packet.sourceDeviceId) && devices.size() >= kMaxDevices) {
            if (!tableFullLogged) {
                Logger::warning(
                    QStringLiteral("UdpHealthCheckServer: %1 devices known, new ones are ignored").arg(kMaxDevices),
                    __FILE__, __LINE__);
                tableFullLogged = true;
            }
            continue;
        }
        // Recorded before the signal, so a directly connected listener that asks for the count or
        // time sees this datagram included. For a new device, deviceConnected comes before
        // healthCheckReceived.
        recordHealthCheck(packet.sourceDeviceId, packet.timestamp);
        emit healthCheckReceived(packet.sourceDeviceId, packet.timestamp);
    }
}

void UdpHealthCheckServer::recordHealthCheck(const QString& deviceId, const QDateTime& timestamp) {
    if (deviceId.isEmpty()) return;
    auto found = devices.find(deviceId);
    if (found != devices.end()) {
        const bool wasConnected = found->isConnected;
        found->lastSeen = timestamp;
        ++found->healthCheckCount;
        found->isConnected = true;
        // Only a change from disconnected to connected goes on to the signal and the log line.
        if (wasConnected) return;
    } else {
        devices.insert(deviceId, DeviceHealth{timestamp, QHostAddress(), 0, 1, true});
    }
    emit deviceConnected(deviceId);
    Logger::info(QStringLiteral("UdpHealthCheckServer: Device %1 connected").arg(deviceId), __FILE__, __LINE__);
}

void UdpHealthCheckServer::checkTimeouts() {
    const QDateTime current = now();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (!it->isConnected) continue;
        // Silence is measured from the time the parser settled on, which may be the sender's own
        // and not the arrival.
        const qint64 silentMs = it->lastSeen.msecsTo(current);
        // Exactly the limit still counts as connected: with 30 seconds, 30000 ms stays and 30001
        // ms does not. Widening to qint64 first keeps a large time-out from overflowing int. As
        // the timer runs every 5000 ms, the disconnection can be noticed that much later.
        if (silentMs <= qint64{timeoutSeconds} * 1000) continue;
        it->isConnected = false;
        emit deviceDisconnected(it.key());
        Logger::info(QStringLiteral("UdpHealthCheckServer: Device %1 timed out (no health check for %2 seconds)")
                         .arg(it.key())
                         .arg(silentMs / 1000),
                     __FILE__, __LINE__);
    }
}
