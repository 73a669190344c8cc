#include "RelaySession.h"

#include <QNetworkDatagram>

#include "SignallingLink.h"

namespace DevService {

RelaySession::RelaySession(QString id, QString userId, QString serverId, QString clientId, SourceCheck isDeviceSource,
                           QObject* parent)
    : QObject(parent),
      id_(std::move(id)),
      userId_(std::move(userId)),
      serverId_(std::move(serverId)),
      clientId_(std::move(clientId)),
      isDeviceSource_(std::move(isDeviceSource)) {
    activity_.start();
    connect(&toServer_, &QUdpSocket::readyRead, this,
            [this] { receive(toServer_, client_, clientId_, server_, toClient_, clientToServer_); });
    connect(&toClient_, &QUdpSocket::readyRead, this,
            [this] { receive(toClient_, server_, serverId_, client_, toServer_, serverToClient_); });
}

bool RelaySession::bind(const QHostAddress& address, quint16 serverPort, quint16 clientPort) {
    if (!toServer_.bind(address, serverPort)) return false;
    if (!toClient_.bind(address, clientPort)) {
        toServer_.close();
        return false;
    }
    return true;
}

// A side is the device's own link address; its port follows the latest datagram from there (a NAT
// may give a new one). The other side's own endpoint is never taken (no reflection).
bool RelaySession::learn(Side& side, const QString& deviceId, const Side& other, const QHostAddress& address,
                         quint16 port) {
    if (other.is(address, port) || !isDeviceSource_(deviceId, address, port)) return false;
    side.address = address;
    side.port = port;
    return true;
}

void RelaySession::receive(QUdpSocket& socket, Side& from, const QString& fromDevice, const Side& other,
                           QUdpSocket& out, Direction& counter) {
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!datagram.isValid()) continue;
        if (!learn(from, fromDevice, other, datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()))) {
            ++dropped_;
            continue;
        }
        activity_.restart();
        if (!other.known()) continue;  // the other side has not spoken yet
        out.writeDatagram(datagram.data(), other.address, other.port);
        ++counter.packets;
        counter.bytes += datagram.data().size();
    }
}

QJsonObject RelaySession::counters() const {
    auto endpoint = [](const Side& side) {
        return side.known() ? QStringLiteral("%1:%2").arg(plainAddress(side.address)).arg(side.port) : QString();
    };
    return {{"session_id", id_},
            {"server_device_id", serverId_},
            {"client_device_id", clientId_},
            {"server_port", serverPort()},
            {"client_port", clientPort()},
            {"client_address", endpoint(client_)},
            {"server_address", endpoint(server_)},
            {"client_to_server_packets", clientToServer_.packets},
            {"client_to_server_bytes", clientToServer_.bytes},
            {"server_to_client_packets", serverToClient_.packets},
            {"server_to_client_bytes", serverToClient_.bytes},
            {"dropped_packets", dropped_},
            {"idle_ms", idleMs()}};
}

}  // namespace DevService
