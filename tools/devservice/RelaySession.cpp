#include "RelaySession.h"

#include <QNetworkDatagram>

#include "SignallingLink.h"
#include "WireGuardHandshake.h"

namespace DevService {

RelaySession::RelaySession(QString id, QString userId, QString serverId, QString clientId, SourceCheck isDeviceSource,
                           KeySource publicKeyOf, QObject* parent)
    : QObject(parent),
      id_(std::move(id)),
      userId_(std::move(userId)),
      serverId_(std::move(serverId)),
      clientId_(std::move(clientId)),
      isDeviceSource_(std::move(isDeviceSource)),
      publicKeyOf_(std::move(publicKeyOf)) {
    activity_.start();
    age_.start();
    connect(&toServer_, &QUdpSocket::readyRead, this,
            [this] { receive(toServer_, client_, false, server_, toClient_, clientToServer_); });
    connect(&toClient_, &QUdpSocket::readyRead, this,
            [this] { receive(toClient_, server_, true, client_, toServer_, serverToClient_); });
}

bool RelaySession::bind(const QHostAddress& address, quint16 serverPort, quint16 clientPort) {
    if (!toServer_.bind(address, serverPort)) return false;
    if (!toClient_.bind(address, clientPort)) {
        toServer_.close();
        return false;
    }
    return true;
}

namespace {

constexpr int kDatagramsToMove = 3;

}  // namespace

// A side is the device's own link address. Its port moves when the device speaks from another one
// (a NAT may give it a new mapping), but only on evidence: a WireGuard handshake from there whose mac1
// names the other side's public key, or several datagrams in a row, so that one forged datagram cannot
// turn the other side's traffic away.
// Until then datagrams from there are still carried, and the other side's go to the known port. The
// other side's own endpoint is never taken (no reflection).
bool RelaySession::learn(Side& side, bool fromServer, const Side& other, const QNetworkDatagram& datagram) {
    const QHostAddress address = datagram.senderAddress();
    const auto port = static_cast<quint16>(datagram.senderPort());
    if (other.is(address, port) || !isDeviceSource_(fromServer ? serverId_ : clientId_, address, port)) return false;
    if (side.known() && !side.is(address, port)) {
        if (side.candidatePort == port && side.candidateAddress.isEqual(address)) {
            ++side.candidateDatagrams;
        } else {
            side.candidateAddress = address;
            side.candidatePort = port;
            side.candidateDatagrams = 1;
        }
        if (side.candidateDatagrams < kDatagramsToMove && !isHandshakeFor(datagram.data(), publicKeyOf_(!fromServer))) {
            return true;
        }
    }
    side.address = address;
    side.port = port;
    side.candidatePort = 0;
    side.candidateDatagrams = 0;
    return true;
}

void RelaySession::receive(QUdpSocket& socket, Side& from, bool fromServer, const Side& other, QUdpSocket& out,
                           Direction& counter) {
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!datagram.isValid()) continue;
        if (!learn(from, fromServer, other, datagram)) {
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
