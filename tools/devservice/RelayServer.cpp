#include "RelayServer.h"

#include <QJsonObject>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUuid>
#include <algorithm>

#include "AddressKeys.h"
#include "RelaySession.h"
#include "SignallingLink.h"

namespace DevService {

RelayServer::RelayServer(const ServiceSettings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      sourcePolicy_(settings.relayAllowNonPublicSources,
                    QNetworkInterface::allAddresses() << settings.relayBindAddress << QHostAddress(settings.relayHost),
                    [this](quint16 port) { return isRelayPort(port); }),
      linkAddress_([](const QString&) { return QString(); }),
      publicKeyOf_([](const QString&, const QString&, bool) { return QByteArray(); }) {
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
    // Counted by network, so that a few addresses of one /24 or /64 take no more than one would.
    const QString clientNetwork = networkKey(QHostAddress(linkAddress_(clientId)));
    const auto ofUser = std::count_if(sessions_.begin(), sessions_.end(),
                                      [&](const RelaySession* session) { return session->userId() == userId; });
    const auto ofAddress = std::count_if(clientNetworks_.begin(), clientNetworks_.end(),
                                         [&](const QString& network) { return network == clientNetwork; });
    if (ofUser >= settings_.relaySessionsPerUser || ofAddress >= settings_.relaySessionsPerAddress) return nullptr;
    const quint32 first = settings_.relayFirstPort;
    const quint32 pairs = (settings_.relayLastPort - first + 1) / 2;
    // The last quarter of the range is kept for accounts and client networks under their fair share (a
    // sixteenth of it), so that neither those holding many sessions nor many new accounts of a few networks
    // can take the relay from everybody else.
    const auto reserve = static_cast<qsizetype>(pairs / 4);
    const qint64 fairShare = std::max<quint32>(1, pairs / 16);
    if (sessions_.size() >= static_cast<qsizetype>(pairs) - reserve &&
        (ofUser >= fairShare || ofAddress >= fairShare)) {
        return nullptr;
    }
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
            [this, serverId, clientId](bool ofServer) { return publicKeyOf_(serverId, clientId, ofServer); }, this);
        if (session->bind(settings_.relayBindAddress, static_cast<quint16>(serverPort),
                          static_cast<quint16>(serverPort + 1))) {
            sessions_.append(session);
            clientNetworks_.insert(session, clientNetwork);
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
        // An offer nobody used goes after the offer time; a session whose pair never carried a datagram,
        // however much one side says, after the idle time from its start.
        const bool over = session->paired() ? session->idleMs() >= settings_.relayIdleMs
                          : session->used() ? session->ageMs() >= settings_.relayIdleMs
                                            : session->ageMs() >= settings_.relayOfferMs;
        if (over) end(i);
    }
}

void RelayServer::end(qsizetype index) {
    RelaySession* session = sessions_.takeAt(index);
    clientNetworks_.remove(session);
    session->deleteLater();
}

QJsonArray RelayServer::counters() const {
    QJsonArray all;
    for (const RelaySession* session : sessions_) all.append(session->counters());
    return all;
}

}  // namespace DevService
