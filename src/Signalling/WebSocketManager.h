#pragma once

#include <QAbstractSocket>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "Signalling/LinkClock.h"
#include "Signalling/ServiceEndpoints.h"
#include "Signalling/SignallingDispatcher.h"

class AuthManager;
class ISignallingMessageHandler;
enum class TokenConnectionState;

// The program's one signalling WebSocket to the web service: opened with the session token, reconnected
// with back-off, renewed through AuthManager when the service turns the token away, kept alive with pings
// and checked after network changes. Every timer runs on an injectable clock. GUI thread only.
class WebSocketManager : public QObject {
    Q_OBJECT

public:
    enum ConnectionState { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Disconnected = 4 };
    Q_ENUM(ConnectionState)

    // What the link needs from outside; empty members mean the real thing.
    struct Dependencies {
        std::shared_ptr<LinkClock> clock;
        ServiceEndpoints::Source endpoints;
        std::function<QList<QHostAddress>()> localAddresses;
    };

    explicit WebSocketManager(AuthManager* authManager, QObject* parent = nullptr, Dependencies dependencies = {});
    ~WebSocketManager() override;

    // Who handles the inbound messages and what is sent when the link opens.
    void setMessageHandler(ISignallingMessageHandler* handler);

    void connectToServer();
    void startConnection();
    void stopConnection();
    void closeConnection(bool permanently);
    void handleNetworkChange();
    // The default route moved (a client tunnel came up or went down): the open connection may be left on a path
    // where nothing it sends or is sent arrives any more. It is checked at once and reopened when it is dead.
    void handleRouteChange();
    // The service's address, kept on the old path so far, now follows the default route: the open connection,
    // bound to the old path, cannot carry on. It is reopened by the new route at once, as a planned move: no
    // failure, no reconnect back-off, no pong deadline of the old connection.
    void reopenOnNewRoute();
    bool isReadyForMessages() const;
    ConnectionState connectionState() const { return state; }
    QString deviceUuid() const { return deviceUUID; }
    QString generateDeviceUUID();

    // Sends one message while the socket is open; false (nothing sent) otherwise. Throws what the JSON
    // serialiser throws, for the sender to report.
    bool sendFrame(const std::string& type, const nlohmann::json& payload);

    // The service's ERROR said the token is invalid; called while its frame is handled, so what touches the link
    // waits until the frame is done. Expired: a renewal is pending from now on; then the link closes, renews the
    // token and reconnects. Otherwise the token is marked invalid now (tokenInvalid follows) and the link stops.
    void handleServiceTokenError(bool expired);

signals:
    void webSocketStatusChanged(const QString& status);
    // The next attempt to open the link is due in delayMs; cooldown when it ends a full round of attempts.
    void reconnectScheduled(int delayMs, bool cooldown);
    void connectionStateChanged(WebSocketManager::ConnectionState state);
    // A path check after a network change ended with the link still up: it is ready for messages again.
    void pathCheckPassed();
    void tokenInvalid();

public slots:
    void handleMessage(const QString& message);
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketPong(qulonglong elapsedTime, const QByteArray& payload);
    void scheduleReconnect();
    void sendPing();
    void onPongTimeout();
    void onInboundTextFrame();
    void onReconnectTimer();
    void onTokenRefreshRetryTimer();

private:
    void setConnectionState(ConnectionState newState);
    void createNewSocket();
    void attemptTokenRefresh();
    // Marks the session's token invalid; tokenInvalid goes out once, from the token state's change when it changed.
    void markTokenInvalid();
    void scheduleTokenRefreshRetry();
    void onTokenConnectionStateChanged(TokenConnectionState tokenState);
    // Stops listening to the socket (late signals of a dropped socket are never handled) and releases it.
    void dropSocket();

    // Liveness.
    void resetLivenessForNewLink();
    void resetLivenessForDeadLink();
    void onNetworkChangeTimer();
    void checkAbortProducedReconnect();
    // Drops the socket and makes sure a reconnect follows, whether or not the abort reports a disconnect.
    void abortForReconnect();
    // A ping whose pong shows the connection still carries; the missed pongs count from missedBefore.
    void sendPathCheckPing(int missedBefore);
    bool localAddressIsGone() const;
    void sendTrackedPing();
    void logPongStatistics();

    AuthManager* authManager;
    std::shared_ptr<LinkClock> clock;
    ServiceEndpoints::Source endpoints;
    std::function<QList<QHostAddress>()> localAddresses;
    SignallingDispatcher dispatcher{nullptr};
    ISignallingMessageHandler* messageHandler = nullptr;

    QPointer<QWebSocket> socket;
    ConnectionState state = Idle;
    QString deviceUUID;
    std::unique_ptr<LinkTimer> reconnectTimer;
    int reconnectAttempts = 0;
    std::unique_ptr<LinkTimer> tokenRefreshRetryTimer;
    int tokenRefreshAttempts = 0;
    int consecutiveTokenRejections = 0;
    bool tokenRefreshPending = false;
    // Counts stops, so that a token refresh that waited across one (a sign-out) leaves the stopped link alone.
    unsigned stops = 0;
    bool refreshedSinceConnect = false;
    QMetaObject::Connection messageConnection;

    std::unique_ptr<LinkTimer> pingTimer;
    std::unique_ptr<LinkTimer> pongTimeoutTimer;
    std::unique_ptr<LinkTimer> networkChangeTimer;
    int missedPongs = 0;
    qint64 pingCounter = 0;
    QHash<QByteArray, qint64> pingSendTimes;
    QList<qint64> roundTrips;
    bool pathCheckPending = false;
    QByteArray pathCheckPayload;
    qint64 pathCheckCounter = 0;
};
