// The relay rung: ask the service for a relay endpoint and start the tunnel towards it.
#include <QPointer>

#include "Connection/ClientConnectionManager.h"
#include "Connection/IConnectionHost.h"
#include "Connection/IConnectionSignalling.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/SourceLog.h"

// Last step of the ladder: a relay endpoint is requested through signalling, and the attempt then
// waits for onProxyEndpointReceived or for the relay time-out. Without signalling it fails at
// once, since no answer could arrive.
void ClientConnectionManager::tryProxyFallbackConnection(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Trying proxy fallback for %1").arg(attempt.serverId));
    restartPhaseTimer(attempt, attempt.phaseTimeoutMs);
    if (!host.signalling()) {
        failConnection(attempt, "WebSocket manager not available for proxy request");
        return;
    }
    // Both lambdas below take a copy of the id, not the attempt, because they may run after the
    // attempt has ended.
    const QString serverId = attempt.serverId;
    sendWhenBackendConnected(attempt, "the relay request",
                             [this, serverId] {
                                 // Signalling is fetched again because the send may be deferred
                                 // until the backend is connected, and by then it may be gone.
                                 if (IConnectionSignalling* signalling = host.signalling())
                                     signalling->sendProxyRequest(serverId);
                             },
                             {});
    logInfo(
        QStringLiteral("ClientConnectionManager: Sent proxy request for %1, waiting for relay endpoint").arg(serverId));
    const PhaseStamp stamp = attempt.stamp();
    // Nothing here cancels this timer when the endpoint arrives. The lookup and the stamp
    // comparison decide on firing: a finished attempt is not found, and one in another phase or a
    // later run carries a different stamp, so neither is failed by an old time-out.
    timers.singleShot(kRelayTimeoutMs, [this, serverId, stamp] {
        ConnectionAttempt* current = findActive(serverId);
        if (!current || !(current->stamp() == stamp)) return;
        logWarning(
            QStringLiteral("ClientConnectionManager: Proxy fallback timeout for %1, all connection methods exhausted")
                .arg(serverId));
        failConnection(*current, "Proxy fallback timeout - all connection methods failed");
    });
}

void ClientConnectionManager::onProxyEndpointReceived(QString serverDeviceID, QString endpoint) {
    logInfo(
        QStringLiteral("ClientConnectionManager: Proxy endpoint received for %1: %2").arg(serverDeviceID, endpoint));
    ConnectionAttempt* attempt = findActive(serverDeviceID);
    // The message names only the server, so the phase is what shows that an endpoint is still
    // wanted. One that arrives during another phase must not redirect the tunnel.
    if (!attempt || attempt->phase != ConnectionPhase::ProxyFallback) {
        logWarning(QStringLiteral(
                       "ClientConnectionManager: Ignoring proxy endpoint for %1 - no active proxy fallback connection")
                       .arg(serverDeviceID));
        return;
    }
    setPhase(*attempt, ConnectionPhase::ProxyFallback, "Connecting...");
    // Checked before the host is touched, so a malformed endpoint ends the attempt with the
    // server's configuration unchanged.
    if (!isIPv4Endpoint(endpoint)) {
        logError(QStringLiteral("ClientConnectionManager: Relay endpoint %1 for %2 is not an IPv4 address and port")
                     .arg(endpoint, serverDeviceID));
        failConnection(*attempt, QStringLiteral("Invalid proxy endpoint: %1").arg(endpoint));
        return;
    }
    // The endpoint has to be stored before startClientTunnel below, which is given only the server
    // id and no address.
    if (!host.updateServerEndpoint(attempt->serverId, endpoint)) {
        logError(QStringLiteral("ClientConnectionManager: Failed to update server endpoint to proxy %1 for %2")
                     .arg(endpoint, serverDeviceID));
        cleanupAttemptTunnel(*attempt);
        failConnection(*attempt, QStringLiteral("Failed to configure proxy endpoint: %1").arg(endpoint));
        return;
    }
    logInfo(QStringLiteral("ClientConnectionManager: Updated WireGuard endpoint to proxy %1 for %2")
                .arg(endpoint, serverDeviceID));
    const QString serverId = attempt->serverId;
    // Taken after setPhase, so it describes the run as it stands when the tunnel start is
    // requested.
    const PhaseStamp stamp = attempt->stamp();
    // The completion may arrive after this manager is destroyed; the QPointer is null by then and
    // the result is dropped.
    QPointer<ClientConnectionManager> self(this);
    host.startClientTunnel(serverId, [self, serverId, endpoint, stamp](bool ok, const QString& error) {
        if (self) self->onRelayTunnelStarted(serverId, endpoint, stamp, ok, error);
    });
}

// Completion of the tunnel start, for success and failure alike. The attempt is looked up afresh,
// and its stamp must match the one taken at the request before either outcome may change it.
void ClientConnectionManager::onRelayTunnelStarted(const QString& serverId, const QString& endpoint, PhaseStamp stamp,
                                                   bool ok, const QString& error) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt) {
        logDebug(QStringLiteral(
                     "ClientConnectionManager: Proxy tunnel activation callback for %1 - attempt no longer active")
                     .arg(serverId));
        return;
    }
    // A new attempt for the same server would also be found by id; without this check an old
    // failure could end it, or an old success could start its validation.
    if (!(attempt->stamp() == stamp)) {
        logInfo(QStringLiteral(
                    "ClientConnectionManager: Relay tunnel start for %1 %2 after its attempt moved on, ignoring it")
                    .arg(serverId, ok ? "finished" : "failed"));
        return;
    }
    if (ok) {
        logInfo(
            QStringLiteral("ClientConnectionManager: Tunnel activated for %1 via proxy %2, starting RX byte validation")
                .arg(serverId, endpoint));
        // A started tunnel does not yet prove that the relay passes traffic, so the attempt goes
        // on to check received bytes instead of being reported as connected here.
        startRxValidation(*attempt, endpoint, 0);
        return;
    }
    logError(QStringLiteral("ClientConnectionManager: Failed to start tunnel via proxy %1 for %2: %3")
                 .arg(endpoint, serverId, error));
    failConnection(*attempt, QStringLiteral("Failed to start tunnel via proxy: %1").arg(error));
}
