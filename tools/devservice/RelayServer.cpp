#include "RelayServer.h"

#include <QJsonObject>
#include <QUuid>
#include <algorithm>

#include "RelaySession.h"

namespace DevService {

RelayServer::RelayServer(const ServiceSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), nextPort_(settings.relayFirstPort) {
    idleTimer_.setInterval(static_cast<int>(std::clamp<qint64>(settings.relayIdleMs / 4, 50, 1000)));
    connect(&idleTimer_, &QTimer::timeout, this, &RelayServer::endIdleSessions);
    idleTimer_.start();
}

std::optional<RelayOffer> RelayServer::offer(const QString& userId, const QString& serverId, const QString& clientId) {
    auto live = std::find_if(sessions_.begin(), sessions_.end(), [&](const RelaySession* session) {
        return session->serverId() == serverId && session->clientId() == clientId;
    });
    RelaySession* session = live != sessions_.end() ? *live : allocate(userId, serverId, clientId);
    if (!session) return std::nullopt;
    return RelayOffer{session->id(), settings_.relayHost, session->serverPort(), session->clientPort()};
}

RelaySession* RelayServer::allocate(const QString& userId, const QString& serverId, const QString& clientId) {
    const auto ofUser = std::count_if(sessions_.begin(), sessions_.end(),
                                      [&](const RelaySession* session) { return session->userId() == userId; });
    if (ofUser >= settings_.relaySessionsPerUser) return nullptr;
    const quint32 first = settings_.relayFirstPort;
    const quint32 span = settings_.relayLastPort - first + 1;
    // Walk the range once from where the last session stopped; ports held elsewhere are skipped.
    for (quint32 tried = 0; tried + 1 < span; tried += 2) {
        quint32 serverPort = nextPort_;
        if (serverPort + 1 > settings_.relayLastPort) serverPort = first;
        nextPort_ = serverPort + 2;
        auto* session = new RelaySession(QUuid::createUuid().toString(QUuid::WithoutBraces), userId, serverId, clientId,
                                         settings_.relayRoamingMs, this);
        if (session->bind(settings_.relayBindAddress, static_cast<quint16>(serverPort),
                          static_cast<quint16>(serverPort + 1))) {
            sessions_.append(session);
            return session;
        }
        delete session;
    }
    return nullptr;
}

void RelayServer::endPair(const QString& serverId, const QString& clientId) {
    for (qsizetype i = sessions_.size() - 1; i >= 0; --i) {
        if (sessions_[i]->serverId() == serverId && sessions_[i]->clientId() == clientId) {
            sessions_.takeAt(i)->deleteLater();
        }
    }
}

void RelayServer::endIdleSessions() {
    for (qsizetype i = sessions_.size() - 1; i >= 0; --i) {
        if (sessions_[i]->idleMs() >= settings_.relayIdleMs) sessions_.takeAt(i)->deleteLater();
    }
}

QJsonArray RelayServer::counters() const {
    QJsonArray all;
    for (const RelaySession* session : sessions_) all.append(session->counters());
    return all;
}

}  // namespace DevService
