#include "RelayServer.h"

#include <QJsonObject>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUuid>
#include <algorithm>

#include "RelaySession.h"
#include "SignallingLink.h"

namespace DevService {

RelayServer::RelayServer(const ServiceSettings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      sourcePolicy_(settings.relayAllowNonPublicSources,
                    QNetworkInterface::allAddresses() << settings.relayBindAddress << QHostAddress(settings.relayHost),
                    [this](quint16 port) { return isRelayPort(port); }),
      linkAddress_([](const QString&) { return QString(); }) {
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
    const QString clientAddress = linkAddress_(clientId);
    const auto ofUser = std::count_if(sessions_.begin(), sessions_.end(),
                                      [&](const RelaySession* session) { return session->userId() == userId; });
    const auto ofAddress = std::count_if(clientAddresses_.begin(), clientAddresses_.end(),
                                         [&](const QString& address) { return address == clientAddress; });
    if (ofUser >= settings_.relaySessionsPerUser || ofAddress >= settings_.relaySessionsPerAddress) return nullptr;
    const quint32 first = settings_.relayFirstPort;
    const quint32 pairs = (settings_.relayLastPort - first + 1) / 2;
    // Ports at random, so that nobody can tell which ports the next offer gets; then every pair once.
    std::vector<quint32> candidates;
    for (int i = 0; i < 16 && pairs > 0; ++i) candidates.push_back(QRandomGenerator::system()->bounded(pairs));
    for (quint32 pair = 0; pair < pairs; ++pair) candidates.push_back(pair);
    for (const quint32 pair : candidates) {
        const quint32 serverPort = first + 2 * pair;
        auto* session = new RelaySession(
            QUuid::createUuid().toString(QUuid::WithoutBraces), userId, serverId, clientId,
            [this](const QString& deviceId, const QHostAddress& address, quint16 port) {
                return isDeviceSource(deviceId, address, port);
            },
            this);
        if (session->bind(settings_.relayBindAddress, static_cast<quint16>(serverPort),
                          static_cast<quint16>(serverPort + 1))) {
            sessions_.append(session);
            clientAddresses_.insert(session, clientAddress);
            return session;
        }
        delete session;
    }
    return nullptr;
}

bool RelayServer::acceptsSideOf(const QString& deviceId) const {
    const QString address = linkAddress_(deviceId);
    return !address.isEmpty() && sourcePolicy_.allows(QHostAddress(address));
}

bool RelayServer::isRelayPort(quint16 port) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [port](const RelaySession* session) {
        return session->serverPort() == port || session->clientPort() == port;
    });
}

bool RelayServer::isDeviceSource(const QString& deviceId, const QHostAddress& address, quint16 port) const {
    const QString expected = linkAddress_(deviceId);
    return !expected.isEmpty() && plainAddress(address) == expected && sourcePolicy_.allows(address, port);
}

void RelayServer::endPair(const QString& serverId, const QString& clientId) {
    for (qsizetype i = sessions_.size() - 1; i >= 0; --i) {
        if (sessions_[i]->serverId() == serverId && sessions_[i]->clientId() == clientId) {
            end(i);
        }
    }
}

void RelayServer::endIdleSessions() {
    for (qsizetype i = sessions_.size() - 1; i >= 0; --i) {
        const RelaySession* session = sessions_[i];
        if (session->idleMs() >= (session->used() ? settings_.relayIdleMs : settings_.relayOfferMs)) end(i);
    }
}

void RelayServer::end(qsizetype index) {
    RelaySession* session = sessions_.takeAt(index);
    clientAddresses_.remove(session);
    session->deleteLater();
}

QJsonArray RelayServer::counters() const {
    QJsonArray all;
    for (const RelaySession* session : sessions_) all.append(session->counters());
    return all;
}

}  // namespace DevService
