/*
 * Decides whether an open signalling link still carries traffic and forces a reconnect when it
 * does not. Pings are recorded by payload with their send time. A pong or an inbound text frame
 * clears the deadline and the miss count, but once a path check ping is out only the pong to that
 * ping does. A network change is debounced before the link is examined, while a route change on an
 * open link is checked at once. Timeouts and aborts set the state to Reconnecting before they
 * close the socket, and a deferred check schedules the reconnect if an abort brought none.
 */
#include <QTimer>
#include <algorithm>

#include "Signalling/WebSocketManager.h"
#include "Utils/Logger.h"

namespace {

constexpr int kPingIntervalMs = 30000;
constexpr int kPongTimeoutMs = 5000;
constexpr int kNetworkChangeDebounceMs = 1000;
// With nothing heard, a ping sent at 0 s is repeated at 5 s and the connection is given up at 10
// s, well before the next 30 s ping.
constexpr int kMaxMissedPongs = 2;
constexpr int kRouteCheckPongMs = 1000;
constexpr int kMaxTrackedPings = 8;
constexpr int kRoundTripSamples = 20;
constexpr qint64 kSlowPongMs = 1000;

// IPv4 and IPv4-mapped IPv6 compare equal.
bool sameAddress(const QHostAddress& left, const QHostAddress& right) {
    return left.isEqual(right, QHostAddress::TolerantConversion);
}

}  // namespace

void WebSocketManager::resetLivenessForNewLink() {
    pathCheckPending = false;
    pathCheckPayload.clear();
    // Logging also empties the samples, so the new link's figures do not mix with those of the old
    // one.
    logPongStatistics();
    missedPongs = 0;
    pingSendTimes.clear();
    pingTimer->start(kPingIntervalMs);
}

void WebSocketManager::resetLivenessForDeadLink() {
    pingTimer->stop();
    pongTimeoutTimer->stop();
    logPongStatistics();
    missedPongs = 0;
    pingSendTimes.clear();
}

void WebSocketManager::handleNetworkChange() {
    if (state == Connected) {
        // Pending with an empty payload means that a check is due but its ping is not out yet:
        // inbound text no longer counts as proof of life, while the pong to an ordinary ping still
        // clears the deadline.
        pathCheckPending = true;
        pathCheckPayload.clear();
    }
    networkChangeTimer->start(kNetworkChangeDebounceMs);
}

bool WebSocketManager::localAddressIsGone() const {
    const QHostAddress local = socket->localAddress();
    // An unknown local address counts as still present, which leaves the decision to the ping. An
    // empty list of current addresses, in contrast, counts as gone.
    if (local.isNull()) return false;
    const QList<QHostAddress> current = localAddresses();
    return std::none_of(current.begin(), current.end(),
                        [&local](const QHostAddress& candidate) { return sameAddress(local, candidate); });
}

void WebSocketManager::onNetworkChangeTimer() {
    if (state == Reconnecting) {
        // With 20 s left the wait is cut to 1 s and the back-off starts over; with 800 ms left the
        // attempt is near enough and the timer stays as it is.
        if (reconnectTimer->isActive() && reconnectTimer->remainingTime() > kNetworkChangeDebounceMs) {
            Logger::info(QStringLiteral("WebSocket: Network changed while waiting to reconnect - retrying now"),
                         __FILE__, __LINE__);
            reconnectAttempts = 0;
            reconnectTimer->start(kNetworkChangeDebounceMs);
        }
        return;
    }
    if (state == Connected && socket) {
        if (localAddressIsGone()) {
            Logger::info(QStringLiteral("WebSocket: Local address %1 is gone after a network change - reconnecting now")
                             .arg(socket->localAddress().toString()),
                         __FILE__, __LINE__);
            emit webSocketStatusChanged(QStringLiteral("Reconnecting"));
            abortForReconnect();
            return;
        }
        Logger::debug(QStringLiteral("WebSocket: Network changed - checking the connection with a ping"), __FILE__,
                      __LINE__);
        sendPathCheckPing(0);
        return;
    }
    // The link went down during the debounce, so there is nothing left to check.
    pathCheckPending = false;
}

void WebSocketManager::handleRouteChange() {
    if (state == Connecting && socket) {
        // An opening under way was sent by the old path: it would hang there until TCP gives up.
        Logger::info(QStringLiteral("WebSocket: The default route moved while connecting - connecting again"), __FILE__,
                     __LINE__);
        abortForReconnect();
        return;
    }
    if (state != Connected || !socket) return handleNetworkChange();
    // Waiting out the usual pong deadlines would leave the service talking into a dead path for seconds: the
    // check ping goes at once, and its one pong must come back within a second.
    Logger::info(QStringLiteral("WebSocket: The default route moved - checking the connection now"), __FILE__,
                 __LINE__);
    pathCheckPending = true;
    // One miss is counted in advance, so the first timeout reaches the limit of 2 and closes the
    // link without a second ping.
    sendPathCheckPing(kMaxMissedPongs - 1);
    // Must come after the ping, which starts the same timer with the usual 5 s.
    pongTimeoutTimer->start(kRouteCheckPongMs);
}

void WebSocketManager::reopenOnNewRoute() {
    if (state != Connected || !socket) return handleRouteChange();
    Logger::info(QStringLiteral("WebSocket: The link to the service moves to the new route - reopening it there"),
                 __FILE__, __LINE__);
    // The old connection's pings would only time out on a path that carries nothing any more.
    resetLivenessForDeadLink();
    // The pointer is kept because dropSocket() lets go of the member. Dropping before the abort
    // keeps the old socket's disconnect from being handled as a failure; the object must outlive
    // dropSocket() for the abort to be valid.
    QWebSocket* leaving = socket;
    dropSocket();
    leaving->abort();
    setConnectionState(Connecting);
    createNewSocket();
}

void WebSocketManager::abortForReconnect() {
    setConnectionState(Reconnecting);
    socket->abort();
    // Runs from the event loop, after whatever the abort reported directly has been handled.
    QTimer::singleShot(0, this, [this] { checkAbortProducedReconnect(); });
}

void WebSocketManager::sendPathCheckPing(int missedBefore) {
    ++pathCheckCounter;
    // A new number for each check keeps a late pong to an earlier check from ending this one.
    pathCheckPayload = "path-check-" + QByteArray::number(pathCheckCounter);
    missedPongs = missedBefore;
    sendTrackedPing();
}

void WebSocketManager::checkAbortProducedReconnect() {
    // A running reconnect timer or a pending token renewal already leads to the next attempt; a
    // second one must not be added.
    if (state != Reconnecting || reconnectTimer->isActive() || tokenRefreshPending) return;
    Logger::warning(QStringLiteral("WebSocket: No disconnect after abort - scheduling the reconnect directly"),
                    __FILE__, __LINE__);
    dropSocket();
    scheduleReconnect();
}

void WebSocketManager::sendPing() {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        sendTrackedPing();
        return;
    }
    Logger::debug(QStringLiteral("WebSocket: Cannot send ping - socket not connected"), __FILE__, __LINE__);
}

void WebSocketManager::sendTrackedPing() {
    QByteArray payload;
    if (pathCheckPending && !pathCheckPayload.isEmpty()) {
        payload = pathCheckPayload;
    } else {
        ++pingCounter;
        payload = "ping-" + QByteArray::number(pingCounter);
    }
    // Unanswered pings would pile up otherwise. A pong to a forgotten ping gives no round trip but
    // can still clear the deadline.
    if (pingSendTimes.size() > kMaxTrackedPings) pingSendTimes.clear();
    // A repeated path check keeps the time of its first ping.
    if (!pingSendTimes.contains(payload)) pingSendTimes.insert(payload, clock->nowMs());
    if (socket) socket->ping(payload);
    pongTimeoutTimer->start(kPongTimeoutMs);
}

void WebSocketManager::onSocketPong(qulonglong, const QByteArray& payload) {
    const auto sent = pingSendTimes.constFind(payload);
    if (sent != pingSendTimes.constEnd()) {
        // Read before the removal, which invalidates the iterator.
        const qint64 roundTrip = clock->nowMs() - sent.value();
        pingSendTimes.remove(payload);
        if (roundTrip >= kSlowPongMs)
            Logger::warning(QStringLiteral("WebSocket: Slow pong, round trip %1 ms").arg(roundTrip), __FILE__,
                            __LINE__);
        roundTrips.append(roundTrip);
        if (roundTrips.size() >= kRoundTripSamples) logPongStatistics();
    }
    const bool pathCheckEnded = pathCheckPending && !pathCheckPayload.isEmpty();
    if (pathCheckEnded) {
        // A pong to an older ping may have been on its way before the change, so the deadline
        // keeps running.
        if (payload != pathCheckPayload) return;
        pathCheckPending = false;
        pathCheckPayload.clear();
    }
    pongTimeoutTimer->stop();
    missedPongs = 0;
    // Emitted last, so that receivers find the check closed and the miss count at zero.
    if (pathCheckEnded) emit pathCheckPassed();
}

void WebSocketManager::onInboundTextFrame() {
    // This text may have been sent before the network changed and proves nothing about the path
    // now.
    if (pathCheckPending) return;
    pongTimeoutTimer->stop();
    missedPongs = 0;
}

void WebSocketManager::onPongTimeout() {
    ++missedPongs;
    const bool open = socket && socket->state() == QAbstractSocket::ConnectedState;
    if (missedPongs < kMaxMissedPongs && open) {
        Logger::warning(QStringLiteral("WebSocket: No pong within %1 s (%2/%3), pinging again")
                            .arg(kPongTimeoutMs / 1000)
                            .arg(missedPongs)
                            .arg(kMaxMissedPongs),
                        __FILE__, __LINE__);
        sendTrackedPing();
        return;
    }
    Logger::warning(QStringLiteral("WebSocket: Pong timeout - no response received, considering connection broken"),
                    __FILE__, __LINE__);
    // A socket that is no longer open has nothing to close here.
    if (!open) return;
    Logger::info(QStringLiteral("WebSocket: Forcing reconnection due to ping/pong health check failure"), __FILE__,
                 __LINE__);
    emit webSocketStatusChanged(QStringLiteral("Reconnecting"));
    setConnectionState(Reconnecting);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void WebSocketManager::logPongStatistics() {
    if (roundTrips.isEmpty()) return;
    std::sort(roundTrips.begin(), roundTrips.end());
    Logger::debug(QStringLiteral("WebSocket: Pong round trip over %1 pings: min %2 ms, median %3 ms, max %4 ms")
                      .arg(roundTrips.size())
                      .arg(roundTrips.front())
                      .arg(roundTrips.at(roundTrips.size() / 2))
                      .arg(roundTrips.back()),
                  __FILE__, __LINE__);
    roundTrips.clear();
}
