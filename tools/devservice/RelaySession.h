#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QObject>
#include <QString>
#include <QUdpSocket>
#include <functional>

namespace DevService {

// One relay session: the client's WireGuard sends to the server port, the server's to the client
// port; each datagram leaves from the opposite port, so each side hears from exactly the endpoint it
// configured. A side is learnt only from the address the service sees that device's own link come
// from, so no outsider can take a side or make the relay send anywhere else.
class RelaySession : public QObject {
    Q_OBJECT

public:
    // isDeviceSource tells whether a datagram from address:port may come from that device now.
    using SourceCheck = std::function<bool(const QString& deviceId, const QHostAddress& address, quint16 port)>;
    // The static public key (32 bytes) of the server's or the client's WireGuard, as the service knows it now.
    using KeySource = std::function<QByteArray(bool ofServer)>;
    RelaySession(QString id, QString userId, QString serverId, QString clientId, SourceCheck isDeviceSource,
                 KeySource publicKeyOf, QObject* parent = nullptr);

    // Binds both ports; false when either is taken.
    bool bind(const QHostAddress& address, quint16 serverPort, quint16 clientPort);

    const QString& id() const { return id_; }
    const QString& userId() const { return userId_; }
    const QString& serverId() const { return serverId_; }
    const QString& clientId() const { return clientId_; }
    quint16 serverPort() const { return toServer_.localPort(); }
    quint16 clientPort() const { return toClient_.localPort(); }
    qint64 idleMs() const { return activity_.elapsed(); }
    qint64 ageMs() const { return age_.elapsed(); }
    bool used() const { return client_.known() || server_.known(); }
    // Something was carried between the two sides.
    bool paired() const { return clientToServer_.packets + serverToClient_.packets > 0; }
    QJsonObject counters() const;

private:
    struct Side {
        QHostAddress address;
        quint16 port = 0;
        // Another endpoint of the same device that spoke since the side was last heard from.
        QHostAddress candidateAddress;
        quint16 candidatePort = 0;
        int candidateDatagrams = 0;
        bool known() const { return port != 0; }
        bool is(const QHostAddress& a, quint16 p) const { return known() && port == p && address.isEqual(a); }
    };
    struct Direction {
        qint64 packets = 0;
        qint64 bytes = 0;
    };

    void receive(QUdpSocket& socket, Side& from, bool fromServer, const Side& other, QUdpSocket& out,
                 Direction& counter);
    bool learn(Side& side, bool fromServer, const Side& other, const QNetworkDatagram& datagram);

    QString id_;
    QString userId_;
    QString serverId_;
    QString clientId_;
    SourceCheck isDeviceSource_;
    KeySource publicKeyOf_;
    QUdpSocket toServer_;  // "server_port": the client sends here
    QUdpSocket toClient_;  // "client_port": the server sends here
    Side client_;
    Side server_;
    Direction clientToServer_;
    Direction serverToClient_;
    qint64 dropped_ = 0;
    QElapsedTimer activity_;
    QElapsedTimer age_;
};

}  // namespace DevService
