/*
 * Keeps one WebSocket to the signalling service open while the user is signed in. A sign-in starts
 * the link, createNewSocket opens it with the current token, and the socket's signals move the
 * state between Connecting, Connected and Reconnecting. A lost link ends either in a timed
 * reconnect or in a token refresh, and tokenRefreshPending keeps the two from running at once.
 * Inbound frames go through handleMessage to the dispatcher. The state must be set before the step
 * that depends on it: createNewSocket works just in Connecting, scheduleReconnect just in
 * Reconnecting.
 */
#include "Signalling/WebSocketManager.h"

#include <QFile>
#include <QNetworkInterface>
#include <QNetworkRequest>
#include <QTextStream>
#include <QTimer>

#include "Signalling/AuthManager.h"
#include "Signalling/ISignallingMessageHandler.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/SourceLog.h"
#include "Utils/UserDataManager.h"

namespace {

constexpr int kMaxReconnectAttempts = 10;
constexpr int kReconnectBaseMs = 1000;
constexpr int kReconnectMaxMs = 15000;
constexpr int kReconnectCooldownMs = 60000;
constexpr int kTokenRefreshBaseMs = 5000;
constexpr int kTokenRefreshMaxMs = 30000;
constexpr int kMaxTokenRejections = 3;
constexpr int kCloseNormal = 1000;
constexpr int kClosePolicy = 1008;
constexpr int kCloseUnauthorized = 4401;
// Far above the largest list the service sends; a frame beyond it closes the link instead of filling memory.
constexpr quint64 kMaxInboundMessageBytes = 4 * 1024 * 1024;

// The pointer as a decimal number, so that log lines can be matched to one manager or socket.
QString address(const void* pointer) { return QString::number(reinterpret_cast<quintptr>(pointer)); }

}  // namespace

// Log lines keep the line of their caller.

WebSocketManager::WebSocketManager(AuthManager* auth, QObject* parent, Dependencies dependencies)
    : QObject(parent),
      authManager(auth),
      clock(std::move(dependencies.clock)),
      endpoints(std::move(dependencies.endpoints)),
      localAddresses(std::move(dependencies.localAddresses)) {
    qRegisterMetaType<WebSocketManager::ConnectionState>("WebSocketManager::ConnectionState");
    // Dependencies left empty get their live counterparts. This must come before the timers are
    // made, since the clock creates them.
    if (!clock) clock = std::make_shared<SystemLinkClock>();
    if (!endpoints) endpoints = &ServiceEndpoints::current;
    if (!localAddresses) localAddresses = &QNetworkInterface::allAddresses;
    logInfo(QStringLiteral("WebSocket: WebSocketManager instance created at %1").arg(address(this)));

    reconnectTimer = clock->createTimer(true);
    reconnectTimer->setCallback([this] { onReconnectTimer(); });
    tokenRefreshRetryTimer = clock->createTimer(true);
    tokenRefreshRetryTimer->setCallback([this] { onTokenRefreshRetryTimer(); });
    pingTimer = clock->createTimer(false);
    pingTimer->setCallback([this] { sendPing(); });
    pongTimeoutTimer = clock->createTimer(true);
    pongTimeoutTimer->setCallback([this] { onPongTimeout(); });
    networkChangeTimer = clock->createTimer(true);
    networkChangeTimer->setCallback([this] { onNetworkChangeTimer(); });

    if (authManager) {
        // Sign-in and sign-out drive the link directly. A sign-out takes the full stop, which also
        // forgets the device id of that user.
        connect(authManager, &AuthManager::loginStatusChanged, this, [this](bool loggedIn) {
            if (loggedIn) {
                logInfo(QStringLiteral("WebSocket: User logged in - starting connection"));
                startConnection();
            } else {
                logInfo(QStringLiteral("WebSocket: User logged out - stopping connection"));
                stopConnection();
            }
        });
        connect(authManager, &AuthManager::connectionStateChanged, this,
                &WebSocketManager::onTokenConnectionStateChanged);
    }
}

WebSocketManager::~WebSocketManager() {
    logInfo(QStringLiteral("WebSocket: WebSocketManager destructor called - Manager: %1").arg(address(this)));
    setConnectionState(Disconnected);
    reconnectTimer->stop();
    tokenRefreshRetryTimer->stop();
    pingTimer->stop();
    pongTimeoutTimer->stop();
    if (socket) {
        // dropSocket clears the member, so the pointer is kept for the abort. Detaching first
        // matters: abort can emit disconnected, and its slot would plan a reconnect on an object
        // being destroyed. The socket is still alive here because deleteLater waits for the event
        // loop.
        QWebSocket* dying = socket;
        dropSocket();
        dying->abort();
    }
    logInfo(QStringLiteral("WebSocket: WebSocketManager destruction complete"));
}

// The pointer is held twice, here for onLinkEstablished and in the dispatcher for messages. Both
// must change together, or frames would go to the old handler.
void WebSocketManager::setMessageHandler(ISignallingMessageHandler* handler) {
    messageHandler = handler;
    dispatcher.setHandler(handler);
}

void WebSocketManager::setConnectionState(ConnectionState newState) {
    // Setting the same state again is silent, so listeners hear of real changes and callers need
    // not check first.
    if (newState == state) return;
    logInfo(QStringLiteral("WebSocket: Connection state changed from %1 to %2").arg(state).arg(newState));
    // The state is stored before the signal goes out, so a directly connected slot that asks for
    // it sees the new value.
    state = newState;
    emit connectionStateChanged(newState);
}

// Lets go of the socket without a closing handshake. All connections to this object are cut, so
// late signals of the old socket cannot touch the state of a new one. Deletion is deferred because
// the callers include slots that the socket itself is running.
void WebSocketManager::dropSocket() {
    if (!socket) return;
    disconnect(messageConnection);
    socket->disconnect(this);
    socket->deleteLater();
    socket = nullptr;
}

void WebSocketManager::connectToServer() { startConnection(); }

void WebSocketManager::startConnection() {
    logInfo(QStringLiteral("WebSocket: startConnection() called"));
    if (!authManager || !authManager->isLoggedIn()) {
        logError(QStringLiteral("WebSocket: Cannot start connection - not logged in"));
        return;
    }
    // A link in Reconnecting passes this check: an explicit start gives it fresh counters and
    // opens a socket at once instead of waiting for the timer.
    if (state == Connected || state == Connecting) {
        logInfo(QStringLiteral("WebSocket: Already connected or connecting"));
        return;
    }
    reconnectAttempts = 0;
    tokenRefreshAttempts = 0;
    consecutiveTokenRejections = 0;
    tokenRefreshPending = false;
    refreshedSinceConnect = false;
    // The id is kept across reconnects and read again after stopConnection has cleared it, since
    // it belongs to the signed-in user.
    if (deviceUUID.isEmpty()) deviceUUID = generateDeviceUUID();
    if (deviceUUID.isEmpty()) {
        logError(QStringLiteral("WebSocket: Failed to generate device UUID"));
        return;
    }
    // createNewSocket refuses to work in any other state.
    setConnectionState(Connecting);
    createNewSocket();
}

void WebSocketManager::stopConnection() {
    logInfo(QStringLiteral("WebSocket: stopConnection() called"));
    // attemptTokenRefresh compares this counter before and after its wait. A flag would not do: a
    // stop followed by a new start could set it back, while the count stays changed.
    ++stops;
    tokenRefreshPending = false;
    setConnectionState(Disconnected);
    // Another user may sign in next, and the device id file is chosen by user.
    deviceUUID.clear();
    logInfo(QStringLiteral("WebSocket: Cleared device UUID on disconnect"));
    reconnectTimer->stop();
    tokenRefreshRetryTimer->stop();
    pingTimer->stop();
    pongTimeoutTimer->stop();
    if (socket) {
        // The socket is detached before it is closed, so its disconnected signal cannot bring the
        // link back. Unlike dropSocket, this sends a normal close. The guarded pointer covers the
        // socket being deleted before the zero timer fires.
        QPointer<QWebSocket> closing = socket.data();
        disconnect(messageConnection);
        socket->disconnect(this);
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        socket = nullptr;
        QTimer::singleShot(0, this, [closing] {
            if (closing) closing->deleteLater();
        });
    }
    emit webSocketStatusChanged(QStringLiteral("Disconnected"));
}

// A close that is not permanent leaves the signals connected, so onSocketDisconnected follows and
// plans a reconnect. A permanent one goes through stopConnection and stays down until something
// starts the link again.
void WebSocketManager::closeConnection(bool permanently) {
    if (permanently) {
        stopConnection();
        return;
    }
    if (socket) socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

// Stricter than sendFrame, which looks at the socket alone: while pathCheckPending is set this is
// false, yet a frame can still be sent.
bool WebSocketManager::isReadyForMessages() const {
    return state == Connected && socket && socket->state() == QAbstractSocket::ConnectedState && !pathCheckPending;
}

// Opens the socket for an attempt already in Connecting. It returns before the socket is open; the
// outcome arrives through onSocketConnected, onSocketDisconnected or onSocketError. Being signed
// out or having no usable address ends the attempt in Disconnected, with no retry planned here.
void WebSocketManager::createNewSocket() {
    logInfo(QStringLiteral("WebSocket: Creating new socket"));
    if (state != Connecting) {
        logWarning(QStringLiteral("WebSocket: createNewSocket() called but not in connecting state"));
        return;
    }
    if (socket) {
        logError(QStringLiteral("WebSocket: Socket already exists - cleaning up first"));
        dropSocket();
    }
    if (!authManager || !authManager->isLoggedIn()) {
        logError(QStringLiteral("WebSocket: Cannot create socket - not logged in"));
        setConnectionState(Disconnected);
        return;
    }
    const QString token = authManager->getAuthToken();
    if (token.isEmpty()) {
        logWarning(QStringLiteral("WebSocket: Cannot create socket - no auth token available"));
        // A successful refresh calls createNewSocket again, so this attempt simply ends.
        attemptTokenRefresh();
        return;
    }
    // The address is asked for on each attempt, so with the default source a changed back-end
    // setting takes effect at the next connection.
    const auto service = endpoints();
    if (!service) {
        logError(QStringLiteral("WebSocket: Cannot create socket - no usable service address"));
        setConnectionState(Disconnected);
        return;
    }
    socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    socket->setMaxAllowedIncomingMessageSize(kMaxInboundMessageBytes);
    logInfo(QStringLiteral("WebSocket: New socket created - Socket: %1, Manager: %2")
                .arg(address(socket.data()), address(this)));
    connect(socket, &QWebSocket::connected, this, &WebSocketManager::onSocketConnected);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketManager::onSocketDisconnected);
    // Qt 6.4 names this signal "error"; later versions call it errorOccurred.
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &WebSocketManager::onSocketError);
    connect(socket, &QWebSocket::pong, this, &WebSocketManager::onSocketPong);
    // Two slots receive each text frame. Qt calls them in the order of connection, so
    // onInboundTextFrame runs before handleMessage.
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketManager::onInboundTextFrame);
    messageConnection = connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketManager::handleMessage);

    QNetworkRequest request(service->webSocketUrl(deviceUUID));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    socket->open(request);
}

void WebSocketManager::onSocketConnected() {
    logInfo(QStringLiteral("WebSocket: Socket connected successfully"));
    // A link that left Connecting in the meantime must not be turned to Connected by a late
    // signal.
    if (state != Connecting) {
        logWarning(QStringLiteral("WebSocket: Connected signal received but not in connecting state"));
        return;
    }
    // An open link proves that both address and token work, so all failure counts start again.
    // This and the liveness reset come before the state change, whose listeners may act at once.
    reconnectAttempts = 0;
    resetLivenessForNewLink();
    tokenRefreshAttempts = 0;
    consecutiveTokenRejections = 0;
    refreshedSinceConnect = false;
    setConnectionState(Connected);
    emit webSocketStatusChanged(QStringLiteral("Connected"));
    if (!messageHandler) {
        logError(QStringLiteral("WebSocket: Failed to get MainApp instance for device mode"));
        return;
    }
    // Called last, when the state is already Connected, so the handler can send its first messages
    // from here.
    messageHandler->onLinkEstablished();
}

void WebSocketManager::onSocketDisconnected() {
    logInfo(QStringLiteral("WebSocket: Socket disconnected"));
    // Code and reason are read now because dropSocket below clears the socket.
    const int code = socket ? static_cast<int>(socket->closeCode()) : 0;
    const QString reason = socket ? socket->closeReason() : QString();
    logInfo(QStringLiteral("WebSocket: Close code %1, reason: %2").arg(code).arg(reason));
    resetLivenessForDeadLink();
    dropSocket();
    emit webSocketStatusChanged(QStringLiteral("Disconnected"));

    // Decides whether a new token could help. Code 4401 always counts; 1008 counts when its reason
    // mentions authentication in any letter case. So 1008 with "Authentication failed" leads to a
    // refresh, and 1008 with "Too many devices" to a plain reconnect.
    const bool aboutSession =
        code == kCloseUnauthorized ||
        (code == kClosePolicy && reason.contains(QLatin1String("authentication"), Qt::CaseInsensitive));
    if (aboutSession) {
        logInfo(QStringLiteral("WebSocket: Close code %1 (%2) - attempting token refresh").arg(code).arg(reason));
        setConnectionState(Reconnecting);
        // The flag is set by a successful refresh and cleared once a link opens. Without it, a
        // service that refuses even fresh tokens would cause an endless run of refreshing and
        // reconnecting with no delay.
        if (refreshedSinceConnect) {
            logWarning(
                QStringLiteral("WebSocket: Turned away again after a successful refresh - reconnecting later "
                               "instead of signing out"));
            scheduleReconnect();
        } else {
            attemptTokenRefresh();
        }
        return;
    }
    if (code == kClosePolicy) {
        logWarning(QStringLiteral("WebSocket: Close code 1008 (%1) is not about the session - reconnecting later")
                       .arg(reason));
        setConnectionState(Reconnecting);
        scheduleReconnect();
        return;
    }
    // A refused or failed opening also ends here, often without an error signal: it is a failed attempt,
    // not a reason to wait in Connecting for good.
    if (state == Connected || state == Connecting) {
        setConnectionState(Reconnecting);
        scheduleReconnect();
    } else if (state == Reconnecting) {
        // An attempt is already due in this state; planning again restarts the same timer, so two
        // attempts do not run side by side.
        scheduleReconnect();
    }
}

void WebSocketManager::onSocketError(QAbstractSocket::SocketError error) {
    // The text is taken while the socket still exists; dropSocket below clears it.
    const QString text = socket ? socket->errorString() : QStringLiteral("Unknown error");
    logError(QStringLiteral("WebSocket: Socket error - %1 (%2)").arg(text).arg(static_cast<int>(error)));
    // In other states, such as Disconnected after a stop, an error is just reported and the link
    // stays down.
    const bool reconnects = state == Connecting || state == Connected || state == Reconnecting;
    emit webSocketStatusChanged(QStringLiteral("Error"));
    // The socket's own disconnected signal that may follow must not schedule a second attempt.
    dropSocket();
    if (reconnects) {
        logInfo(QStringLiteral("WebSocket: Connection lost due to error - starting reconnection"));
        setConnectionState(Reconnecting);
        scheduleReconnect();
    } else {
        Logger::debug(QStringLiteral("WebSocket: Socket error occurred in state %1 - not reconnecting").arg(state),
                      __FILE__, __LINE__);
    }
}

// Asks for a new token and decides how the link goes on. Success opens a socket right away, a
// network or unclear error retries later without limit, and three rejections in a row end the
// session. While it is under way, tokenRefreshPending makes scheduleReconnect and onReconnectTimer
// stand back.
void WebSocketManager::attemptTokenRefresh() {
    if (!authManager) {
        logError(QStringLiteral("WebSocket: Cannot refresh token - no auth manager"));
        setConnectionState(Disconnected);
        return;
    }
    tokenRefreshPending = true;
    ++tokenRefreshAttempts;
    logInfo(QStringLiteral("WebSocket: Attempting token refresh (attempt #%1, consecutive rejections: %2/%3)")
                .arg(tokenRefreshAttempts)
                .arg(consecutiveTokenRejections)
                .arg(kMaxTokenRejections));
    // The stop count is compared because the link can be stopped while the refresh waits. Acting
    // on the result then would reopen a link the user has just closed.
    const unsigned stopsBefore = stops;
    const int result = authManager->refreshAuthToken();
    if (stops != stopsBefore) {
        logInfo(QStringLiteral("WebSocket: The link was stopped while the token refresh waited; no retry"));
        return;
    }
    switch (result) {
        case AuthManager::Success:
            logInfo(QStringLiteral("WebSocket: Token refresh successful"));
            tokenRefreshAttempts = 0;
            consecutiveTokenRejections = 0;
            // The flag must be down before the socket is opened, or a failure of the new
            // connection could not schedule its reconnect.
            tokenRefreshPending = false;
            refreshedSinceConnect = true;
            if (authManager->isLoggedIn()) {
                setConnectionState(Connecting);
                createNewSocket();
            }
            return;
        case AuthManager::NetworkError:
            logWarning(QStringLiteral("WebSocket: Token refresh failed due to network error - will retry"));
            // The service gave no verdict on the token, so the run of rejections is broken: two
            // rejections, a network error and another rejection count as one, not three.
            consecutiveTokenRejections = 0;
            scheduleTokenRefreshRetry();
            return;
        case AuthManager::Rejected:
            ++consecutiveTokenRejections;
            logWarning(QStringLiteral("WebSocket: Token explicitly rejected by server (%1/%2 consecutive)")
                           .arg(consecutiveTokenRejections)
                           .arg(kMaxTokenRejections));
            // The first and second rejection are retried, starting from 5 s and then 10 s when no
            // other attempts came before; the third falls through to the logout below.
            if (consecutiveTokenRejections < kMaxTokenRejections) {
                emit webSocketStatusChanged(QStringLiteral("Session Retry"));
                scheduleTokenRefreshRetry();
                return;
            }
            logError(QStringLiteral("WebSocket: Token definitively rejected — forcing logout"));
            // The refresh is closed off and the state set to Disconnected before the token is
            // given up, so whatever that sets off finds a link at rest.
            tokenRefreshPending = false;
            consecutiveTokenRejections = 0;
            setConnectionState(Disconnected);
            markTokenInvalid();
            return;
        default:
            logWarning(QStringLiteral("WebSocket: Token refresh returned ambiguous error - will retry"));
            // A result of unknown meaning is treated like a network error: it must not add up to a
            // forced logout.
            consecutiveTokenRejections = 0;
            scheduleTokenRefreshRetry();
            return;
    }
}

void WebSocketManager::scheduleTokenRefreshRetry() {
    // The wait doubles with each attempt: 5 s, 10 s, 20 s, then 30 s, as the 40 s of the fourth is
    // cut to the maximum. The shift is held between 0 and 10, which keeps 5000 << 10 within an int
    // however long the retries go on.
    const int shift = qMax(0, qMin(tokenRefreshAttempts - 1, 10));
    const int delay = qMin(kTokenRefreshBaseMs << shift, kTokenRefreshMaxMs);
    logInfo(QStringLiteral("WebSocket: Scheduling token refresh retry in %1ms").arg(delay));
    tokenRefreshRetryTimer->start(delay);
}

void WebSocketManager::onTokenRefreshRetryTimer() {
    logInfo(QStringLiteral("WebSocket: Token refresh retry timer triggered"));
    attemptTokenRefresh();
}

// Plans the next attempt, or hands over to what must come first. A pending refresh takes
// precedence and opens the socket itself when it succeeds; a signed-out user ends the link; a
// token that is no longer valid is refreshed now instead of being sent and refused.
void WebSocketManager::scheduleReconnect() {
    logInfo(QStringLiteral("WebSocket: Scheduling reconnection"));
    if (state != Reconnecting) {
        logWarning(QStringLiteral("WebSocket: scheduleReconnect() called but not in reconnecting state"));
        return;
    }
    if (tokenRefreshPending) {
        logInfo(QStringLiteral("WebSocket: Token refresh pending - deferring reconnection scheduling"));
        return;
    }
    if (!authManager || !authManager->isLoggedIn()) {
        logInfo(QStringLiteral("WebSocket: Not reconnecting - user not logged in"));
        setConnectionState(Disconnected);
        return;
    }
    if (!authManager->isJWTValid()) {
        logInfo(QStringLiteral("WebSocket: Token invalid - attempting refresh before reconnection"));
        attemptTokenRefresh();
        return;
    }
    if (reconnectAttempts < kMaxReconnectAttempts) {
        // The waits run 1, 2, 4 and 8 s, then 15 s, since 16 s is above the maximum. The counter
        // is raised after the shift, so the first wait is the base itself. Ten attempts make the
        // largest shift 9, far from overflow.
        const int delay = qMin(kReconnectBaseMs << reconnectAttempts, kReconnectMaxMs);
        ++reconnectAttempts;
        logInfo(
            QStringLiteral("WebSocket: Scheduling reconnection attempt %1 in %2ms").arg(reconnectAttempts).arg(delay));
        reconnectTimer->start(delay);
        emit reconnectScheduled(delay, false);
        return;
    }
    logWarning(QStringLiteral("WebSocket: Maximum reconnection attempts reached - entering cooldown"));
    // The counter stays at its maximum, so each further failure waits another 60 s until a start
    // or an open link resets it. The link does not give up for good.
    reconnectTimer->start(kReconnectCooldownMs);
    emit reconnectScheduled(kReconnectCooldownMs, true);
}

void WebSocketManager::onReconnectTimer() {
    logInfo(QStringLiteral("WebSocket: Reconnect timer triggered"));
    if (state == Connected) {
        logInfo(QStringLiteral("WebSocket: Reconnect timer fired but already connected - stopping stale timer"));
        reconnectTimer->stop();
        return;
    }
    // This only warns: the checks below still decide whether an attempt is made.
    if (state == Connecting || state == Disconnected)
        logWarning(QStringLiteral("WebSocket: Reconnect timer fired but not in reconnecting state (state: %1) - "
                                  "attempting anyway")
                       .arg(state));
    if (tokenRefreshPending) {
        logInfo(QStringLiteral("WebSocket: Token refresh pending - postponing reconnect attempt"));
        // The timer is not started again here; the refresh carries the link on, by opening a
        // socket on success or through its own retry timer.
        return;
    }
    if (!authManager || !authManager->isLoggedIn()) {
        logInfo(QStringLiteral("WebSocket: Cannot reconnect - user not logged in"));
        setConnectionState(Disconnected);
        return;
    }
    if (authManager->isJWTValid()) {
        // createNewSocket checks for this state, so it has to be set first.
        setConnectionState(Connecting);
        createNewSocket();
    } else {
        logInfo(QStringLiteral("WebSocket: Token invalid - refreshing before reconnection"));
        attemptTokenRefresh();
    }
}

void WebSocketManager::onTokenConnectionStateChanged(TokenConnectionState tokenState) {
    logInfo(QStringLiteral("WebSocket: Auth connection state changed to %1").arg(static_cast<int>(tokenState)));
    const bool signedIn = authManager && authManager->isLoggedIn();
    switch (tokenState) {
        case TokenConnectionState::Connected:
            // Only an idle link is started here. One that is Reconnecting already has its own
            // plan, and starting it would reset the counters and cut its wait short.
            if (state == Idle && signedIn) {
                logInfo(QStringLiteral("WebSocket: Token valid and disconnected - initiating connection"));
                startConnection();
            }
            return;
        case TokenConnectionState::Disconnected:
            if (state == Connected) {
                logInfo(QStringLiteral("WebSocket: Token temporarily disconnected - will retry"));
                // The open socket is kept and the state stays Connected; just the displayed status
                // changes.
                emit webSocketStatusChanged(QStringLiteral("Disconnected - Retrying"));
            } else if (state == Idle && signedIn) {
                logInfo(QStringLiteral("WebSocket: Auth disconnected but we're disconnected - starting connection"));
                startConnection();
            }
            return;
        case TokenConnectionState::InvalidToken:
            logWarning(QStringLiteral("WebSocket: Token invalid - stopping connection"));
            setConnectionState(Disconnected);
            emit tokenInvalid();
            return;
    }
}

void WebSocketManager::handleMessage(const QString& message) {
    // A frame is dispatched only when the socket and the link state both say connected, so one
    // that arrives during a close or before onSocketConnected has run is dropped, not queued.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        logWarning(QStringLiteral("WebSocket: handleMessage called but socket not connected"));
        return;
    }
    if (state != Connected) {
        logWarning(QStringLiteral("WebSocket: handleMessage called but not in connected state"));
        return;
    }
    dispatcher.dispatch(message);
}

// False means that nothing was sent and nothing is kept for later, so the caller decides about a
// retry. True means the frame was handed to the socket, not that it arrived. An exception from
// buildFrame, such as for text that is not valid UTF-8, passes through to the caller.
bool WebSocketManager::sendFrame(const std::string& type, const nlohmann::json& payload) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return false;
    socket->sendTextMessage(SignallingEnvelope::buildFrame(type, payload));
    return true;
}

// Gives the device id of the signed-in user, read from that user's file or newly made and stored
// there. The service thus sees the same id after a restart. An empty result means there was no
// user to make it for, and startConnection then gives up.
QString WebSocketManager::generateDeviceUUID() {
    if (!authManager) {
        logError(QStringLiteral("WebSocket::generateDeviceUUID: Cannot generate device UUID - AuthManager is null"));
        return {};
    }
    if (!authManager->isLoggedIn()) {
        logError(QStringLiteral("WebSocket::generateDeviceUUID: Cannot generate device UUID - No user is logged in"));
        return {};
    }
    const QString userId = authManager->getUserId();
    if (userId.isEmpty()) {
        logError(QStringLiteral("WebSocket::generateDeviceUUID: Cannot generate device UUID - User ID is empty"));
        return {};
    }
    const QString path = UserDataManager::getDeviceUuidFilePath(authManager);
    QFile file(path);
    // A file that is missing, cannot be opened or has an empty first line leads to a new id.
    // Otherwise the first line is used as it stands, without a check that it is a UUID.
    if (file.exists() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString line = QTextStream(&file).readLine();
        file.close();
        if (!line.isEmpty()) {
            logInfo(
                QStringLiteral("WebSocket: Loaded user-specific UUID from file for user '%1': %2").arg(userId, line));
            return line;
        }
    }
    const QString uuid = SignallingEnvelope::newRequestId();
    // The directories must exist before the file is opened for writing, since opening it does not
    // create them.
    UserDataManager::createUserDirectories(authManager);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        file.write(uuid.toUtf8());
        file.close();
        logInfo(QStringLiteral("WebSocket: Generated and saved new user-specific UUID for user '%1': %2")
                    .arg(userId, uuid));
    } else {
        logError(QStringLiteral("WebSocket: Failed to save UUID to user-specific file: %1").arg(path));
    }
    // The new id is returned even when it could not be saved. The link works with it until it
    // stops, and the next start makes a different one if the file still cannot be written.
    return uuid;
}
