#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

#include "ServiceSettings.h"

namespace DevService {

class RelaySession;

struct RelayOffer {
    QString sessionId;
    QString host;
    quint16 serverPort = 0;
    quint16 clientPort = 0;
};

// The UDP relay: two ports per session from the configured range, one live session per
// (server, client) pair, a bound per user, sessions ended after the idle time-out.
class RelayServer : public QObject {
    Q_OBJECT

public:
    explicit RelayServer(const ServiceSettings& settings, QObject* parent = nullptr);

    std::optional<RelayOffer> offer(const QString& userId, const QString& serverId, const QString& clientId);
    void endPair(const QString& serverId, const QString& clientId);
    QJsonArray counters() const;

private:
    void endIdleSessions();
    RelaySession* allocate(const QString& userId, const QString& serverId, const QString& clientId);

    const ServiceSettings& settings_;
    QList<RelaySession*> sessions_;
    quint32 nextPort_;
    QTimer idleTimer_;
};

}  // namespace DevService
