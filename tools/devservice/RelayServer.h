#pragma once

#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "RelaySourcePolicy.h"
#include "ServiceSettings.h"

namespace DevService {

class RelaySession;

struct RelayOffer {
    QString sessionId;
    QString host;
    quint16 serverPort = 0;
    quint16 clientPort = 0;
};

// The UDP relay: two ports per session picked at random from the configured range, one live session
// per (server, client) pair, bounds per user and per client network (/24, /64), a share of the range
// kept for accounts under their fair share, offers nobody used withdrawn, sessions whose pair carried
// nothing ended after the idle time-out from their start, others after it passed in silence.
class RelayServer : public QObject {
    Q_OBJECT

public:
    explicit RelayServer(const ServiceSettings& settings, QObject* parent = nullptr);

    // Where each device's live link comes from: the only address a side of its sessions is learnt from,
    // and only when the source policy allows it.
    void setLinkAddressSource(std::function<QString(const QString& deviceId)> source) {
        linkAddress_ = std::move(source);
    }

    // The WireGuard public key (32 bytes) of a pair's server, or of its client, as the service knows it now: a
    // handshake meant for it moves a side at once.
    using PublicKeySource = std::function<QByteArray(const QString& serverId, const QString& clientId, bool ofServer)>;
    void setPublicKeySource(PublicKeySource source) { publicKeyOf_ = std::move(source); }

    // Whether the relay may learn a side of this device at all: its live link comes from an address the
    // source policy allows.
    bool acceptsSideOf(const QString& deviceId) const;

    std::optional<RelayOffer> offer(const QString& userId, const QString& serverId, const QString& clientId);
    void endPair(const QString& serverId, const QString& clientId);
    QJsonArray counters() const;

private:
    void endIdleSessions();
    void end(qsizetype index);
    RelaySession* allocate(const QString& userId, const QString& serverId, const QString& clientId);
    bool isRelayPort(quint16 port) const;
    bool isDeviceSource(const QString& deviceId, const QHostAddress& address, quint16 port) const;

    const ServiceSettings& settings_;
    QList<RelaySession*> sessions_;
    QTimer idleTimer_;
    RelaySourcePolicy sourcePolicy_;
    std::function<QString(const QString&)> linkAddress_;
    PublicKeySource publicKeyOf_;
    QHash<const RelaySession*, QString> clientNetworks_;  // the client's /24 or /64 at the offer
};

}  // namespace DevService
