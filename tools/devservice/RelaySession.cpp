#include "RelaySession.h"

#include <QNetworkDatagram>

#include "SignallingLink.h"

namespace DevService {

RelaySession::RelaySession(QString id, QString userId, QString serverId, QString clientId, qint64 roamingMs,
                           QObject* parent)
    : QObject(parent),
      id_(std::move(id)),
      userId_(std::move(userId)),
      serverId_(std::move(serverId)),
      clientId_(std::move(clientId)),
      roamingMs_(roamingMs) {
    activity_.start();
    connect(&toServer_, &QUdpSocket::readyRead, this,
            [this] { receive(toServer_, client_, server_, toClient_, clientToServer_); });
    connect(&toClient_, &QUdpSocket::readyRead, this,
            [this] { receive(toClient_, server_, client_, toServer_, serverToClient_); });
}

bool RelaySession::bind(const QHostAddress& address, quint16 serverPort, quint16 clientPort) {
    if (!toServer_.bind(address, serverPort)) return false;
    if (!toClient_.bind(address, clientPort)) {
        toServer_.close();
        return false;
    }
    return true;
}

// Latest source wins on a side when it is a rebinding of the same host (a NAT gave a new port) or
// when the side has been silent long enough to have roamed; any other sender is a third party and
// is ignored, and the other side's own address is never taken (no reflection).
bool RelaySession::learn(Side& side, const Side& other, const QHostAddress& address, quint16 port) {
    if (other.is(address, port)) return false;
    if (side.is(address, port)) {
        side.lastHeard.restart();
        return true;
    }
    const bool sameHost = side.known() && side.address.isEqual(address);
    const bool silent = !side.known() || side.lastHeard.elapsed() >= roamingMs_;
    if (!sameHost && !silent) return false;
    side.address = address;
    side.port = port;
    side.lastHeard.start();
    return true;
}

void RelaySession::receive(QUdpSocket& socket, Side& from, const Side& other, QUdpSocket& out, Direction& counter) {
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!datagram.isValid()) continue;
        if (!learn(from, other, datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()))) {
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
