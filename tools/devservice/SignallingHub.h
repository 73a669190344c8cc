#pragma once

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <optional>

#include "AccountService.h"
#include "DeviceLists.h"
#include "RelayServer.h"
#include "ServiceSettings.h"
#include "ServiceState.h"

namespace DevService {

class SignallingLink;

// The WebSocket links of all devices and the routing of their messages. Every inbound frame is
// checked before anything is stored or forwarded: the sender's role id must be the link's device,
// the other device must belong to the same user, answers need a pending request, NAT traversal and
// relays need a grant.
class SignallingHub : public QObject {
    Q_OBJECT

public:
    SignallingHub(ServiceState& state, AccountService& accounts, RelayServer& relay, const ServiceSettings& settings,
                  QObject* parent = nullptr);

    void attach(QAbstractHttpServer& server);

    bool isOnline(const QString& deviceId) const { return links_.contains(deviceId); }
    // Whether a link signed in as the user comes from this caller key, or came from it within the last minutes.
    bool hasLinkFrom(const QString& userId, const QString& caller) const;

    // Test control.
    QJsonArray linkStates() const;
    bool closeLink(const QString& deviceId, int code, const QString& reason);
    bool sendText(const QString& deviceId, const QString& text);
    bool dropDevice(const QString& deviceId);
    bool configureDevice(const QString& deviceId, const QJsonObject& configuration);
    std::optional<QJsonObject> deviceState(const QString& deviceId) const;

signals:
    // A link signed in as the user opened from the caller key.
    void linkOpened(const QString& userId, const QString& caller);

private:
    struct PendingRequest {
        QString requestId;
        QString clientId;
        QString serverId;
        QString publicKey;
        qint64 deadlineMs = 0;
    };

    void acceptPending(QAbstractHttpServer* server);
    void openLink(std::unique_ptr<QWebSocket> socket);
    void onText(SignallingLink* link, const QString& text);
    void onClosed(SignallingLink* link);
    void retire(SignallingLink* link);
    void forget(SignallingLink* link);  // out of routing, no lists pushed
    void closeSessionLinks(const QString& sessionId);
    void sweepLinks();
    void expirePendingRequests();

    void handleModeUpdate(SignallingLink& link, const QJsonObject& payload, const QString& requestId);
    void handlePeerListRequest(SignallingLink& link, const QJsonObject& payload, const QString& requestId);
    void handleConnectionRequest(SignallingLink& link, const QJsonObject& payload, const QString& text);
    void handleConnectionResponse(SignallingLink& link, const QJsonObject& payload, const QString& text);
    void handleNatRequest(SignallingLink& link, const QJsonObject& payload, const QString& text);
    void handleNatResponse(SignallingLink& link, const QJsonObject& payload, const QString& text);
    void handleProxyRequest(SignallingLink& link, const QJsonObject& payload);
    void handleRemovePeer(SignallingLink& link, const QJsonObject& payload);
    void handleNameUpdate(SignallingLink& link, const QJsonObject& payload);
    void handleDomainRules(SignallingLink& link, const QJsonObject& payload);

    // The other device of a frame, when it belongs to the sender's user; otherwise the ERROR is sent.
    const Device* sameUserDevice(SignallingLink& link, const QString& deviceId, const QString& requestId);
    bool senderIs(SignallingLink& link, const QJsonObject& payload, const char* member, const QString& requestId);
    void sendError(SignallingLink& link, const QString& message, const QString& requestId);

    // Marks the user's server lists for the next push: announcements in quick succession make one.
    void pushServerLists(const QString& userId);
    void flushServerLists();
    bool allowModeUpdate(const QString& userId);
    bool fitsAnnouncedBytes(const QString& userId, const QString& deviceId, const QJsonObject& announcement) const;
    void pushServerList(const QString& deviceId);
    void pushPeerList(const QString& deviceId);
    void applyName(const QString& deviceId, const QString& name);
    SignallingLink* link(const QString& deviceId) const { return links_.value(deviceId); }
    static QString recentLinkKey(const QString& userId, const QString& caller);

    ServiceState& state_;
    AccountService& accounts_;
    RelayServer& relay_;
    const ServiceSettings& settings_;
    DeviceLists lists_;
    QHash<QString, SignallingLink*> links_;  // device id -> its one live link
    QHash<QString, int> linksOfUser_;        // user id -> live links
    QHash<QString, qint64> recentLinks_;     // user id and caller key -> when its last link there closed
    QHash<QString, PendingRequest> pending_;
    QSet<QString> unpushedServerLists_;          // user ids
    QHash<QString, QList<qint64>> modeUpdates_;  // user id -> times within the window
    QTimer listTimer_;
    QTimer linkTimer_;
    QTimer pendingTimer_;
};

}  // namespace DevService
