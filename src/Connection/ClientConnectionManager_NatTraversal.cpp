// The NAT-traversal rung: free the tunnel's port, learn its public mapping with STUN, keep it open, ask the
// server through the service to punch towards it, and restart the tunnel towards the server's mapping.
#include <QPointer>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "Connection/IConnectionHost.h"
#include "Connection/IConnectionSignalling.h"
#include "Connection/INatTraversalControl.h"
#include "Utils/SourceLog.h"

// A setting that is absent or not a number gives kDefaultListenPort: "40000" yields 40000, "abc"
// yields the default.
int ClientConnectionManager::configuredListenPort() const {
    const QVariant value = host.setting("WireGuard/ListenPort");
    bool ok = false;
    const int port = value.toInt(&ok);
    return value.isValid() && ok ? port : kDefaultListenPort;
}

void ClientConnectionManager::tryNATTraversalConnection(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Trying NAT traversal for %1").arg(attempt.serverId));
    // Must run before the tokens are cleared: it recognises a held traversal by comparing
    // stunRequestToken with natTraversalHolder, and with a token of 0 it would leave the hold in
    // place. Clearing the tokens afterwards makes late answers to an earlier pass count as
    // outdated.
    releaseNatTraversalHold(attempt);
    attempt.stunRequestToken = 0;
    attempt.natEndpointUpdateToken = 0;
    restartPhaseTimer(attempt, kNatPhaseTimeoutMs);
    setPhase(attempt, ConnectionPhase::NATTraversal, "Connecting...");
    INatTraversalControl* nat = host.natTraversal();
    if (!nat) {
        logError("ClientConnectionManager: NAT traversal manager not available");
        failConnection(attempt, "NAT traversal manager not available");
        return;
    }
    // Only a first value; beginNatTraversalOnRunningPort replaces it with the port the running
    // tunnel reports.
    attempt.natLocalPort = configuredListenPort();
    if (!ensureClientConfig(attempt)) {
        logError(QStringLiteral("ClientConnectionManager: Failed to ensure client config for NAT traversal: %1")
                     .arg(attempt.serverId));
        failConnection(attempt, "Failed to create client config for NAT traversal");
        return;
    }
    attempt.natTunnelStartToken = 0;
    setPhase(attempt, ConnectionPhase::NATTraversal, "Connecting...");
    // The traversal works on the port of a running tunnel. When one is active its port can be
    // asked for at once; otherwise the tunnel is started first and the work goes on in
    // onTunnelStartedBeforeNatTraversal.
    if (host.isTunnelActive()) {
        beginNatTraversalOnRunningPort(attempt, "ClientConnectionManager::performNatTraversal[pre-deactivation]");
        return;
    }
    logInfo(
        QStringLiteral("ClientConnectionManager: Starting tunnel before NAT traversal for %1").arg(attempt.serverId));
    // Stored before the start is asked for, so that even an immediate callback finds its token on
    // the attempt.
    const quint64 token = ++tunnelStartTokenCounter;
    attempt.natTunnelStartToken = token;
    const QString serverId = attempt.serverId;
    QPointer<ClientConnectionManager> self(this);
    host.startClientTunnel(serverId, [self, serverId, token](bool ok, const QString& error) {
        if (self) self->onTunnelStartedBeforeNatTraversal(serverId, token, ok, error);
    });
}

void ClientConnectionManager::onTunnelStartedBeforeNatTraversal(const QString& serverId, quint64 token, bool ok,
                                                                const QString& error) {
    // Asked twice, when the start reports and again after the settling pause, because the attempt
    // may be cancelled, replaced or moved to another phase in between. It looks the attempt up
    // each time instead of keeping a pointer.
    const auto stillWanted = [this, serverId, token]() -> ConnectionAttempt* {
        ConnectionAttempt* attempt = findActive(serverId);
        return attempt && attempt->natTunnelStartToken == token && attempt->phase == ConnectionPhase::NATTraversal
                   ? attempt
                   : nullptr;
    };
    ConnectionAttempt* attempt = stillWanted();
    if (!attempt) {
        logInfo(QStringLiteral("ClientConnectionManager: Tunnel start for NAT traversal to %1 %2 after its attempt "
                               "moved on, ignoring it")
                    .arg(serverId, ok ? "finished" : "failed"));
        return;
    }
    if (!ok) {
        // A tunnel that did not start costs only this rung: the attempt goes on to the next phase,
        // whereas a missing NAT traversal manager fails the connection.
        attempt->natTunnelStartToken = 0;
        logWarning(QStringLiteral("ClientConnectionManager: Failed to start tunnel for NAT traversal to %1: %2, trying "
                                  "the next connection method")
                       .arg(serverId, error));
        progressToNextPhase(*attempt);
        return;
    }
    // The token stays set during the pause, because stillWanted compares against it; it is cleared
    // only when the pause is over.
    timers.singleShot(kNatTunnelSettleMs, [this, stillWanted] {
        ConnectionAttempt* current = stillWanted();
        if (!current) return;
        current->natTunnelStartToken = 0;
        beginNatTraversalOnRunningPort(*current, "ClientConnectionManager::performNatTraversal[post-activation]");
    });
}

void ClientConnectionManager::beginNatTraversalOnRunningPort(ConnectionAttempt& attempt, const QString& requester) {
    const QString serverId = attempt.serverId;
    // The stamp taken here is compared with the attempt's stamp when the answer comes. A
    // difference means that the attempt has changed phase since, and the answer is dropped.
    const PhaseStamp stamp = attempt.stamp();
    QPointer<ClientConnectionManager> self(this);
    host.activeTunnelListenPort(requester, [self, serverId, stamp](std::optional<int> running) {
        if (!self) return;
        ConnectionAttempt* current = self->findActive(serverId);
        // The phase moved on while the helper answered.
        if (!current || !(current->stamp() == stamp)) return;
        // No answer, or a port of 0, leaves the configured port in place.
        if (running && *running > 0) current->natLocalPort = *running;
        INatTraversalControl* nat = self->host.natTraversal();
        if (!nat) {
            self->failConnection(*current, "NAT traversal manager not available");
            return;
        }
        self->beginNatTraversalStun(*current, nat, current->natLocalPort);
    });
}

// From here on the same localPort is handed through every step. A NAT mapping belongs to the local
// port it was opened from, so the one STUN learns is of use only if the tunnel later comes back on
// that port.
void ClientConnectionManager::beginNatTraversalStun(ConnectionAttempt& attempt, INatTraversalControl* nat,
                                                    int localPort) {
    const QString serverId = attempt.serverId;
    const PhaseStamp stamp = attempt.stamp();
    QPointer<ClientConnectionManager> self(this);
    nat->prepareForNatTraversal(localPort, [self, serverId, stamp, nat, localPort](bool prepared) {
        if (!self) return;
        ConnectionAttempt* current = self->findActive(serverId);
        if (!current || !(current->stamp() == stamp)) {
            // The phase moved on while the tunnel went down: the traversal it would have held is let go.
            if (prepared) self->endHeldNatTraversal(nat, serverId);
            return;
        }
        self->holdNatTraversal(*current, nat, localPort, prepared);
    });
}

void ClientConnectionManager::holdNatTraversal(ConnectionAttempt& attempt, INatTraversalControl* nat, int localPort,
                                               bool prepared) {
    if (!prepared) {
        logError("ClientConnectionManager: Failed to prepare for NAT traversal, trying the next connection method");
        // The tunnel is cleaned up before the next phase starts, so that phase does not begin with
        // what this one left.
        cleanupAttemptTunnel(attempt);
        progressToNextPhase(attempt);
        return;
    }
    // One token is stored in two places: on the attempt it names the STUN answer awaited, on the
    // manager it names the pass that holds the traversal. Both are set before the pause, so that
    // releaseNatTraversalHold can let go while the port is still being waited for.
    const quint64 token = ++stunTokenCounter;
    attempt.stunRequestToken = token;
    natTraversalHolder = token;
    const QString serverId = attempt.serverId;
    // The stopped tunnel's socket may linger a moment after its process ended; the pause is told, not silent.
    logInfo(QStringLiteral("ClientConnectionManager: Tunnel down for NAT traversal to %1; waiting %2 ms for port %3 "
                           "to be released before the STUN request")
                .arg(serverId)
                .arg(kPortFreeWaitMs)
                .arg(localPort));
    timers.singleShot(kPortFreeWaitMs, [this, serverId, nat, localPort, token] {
        performNatTraversalSteps(serverId, nat, localPort, token);
    });
}

void ClientConnectionManager::performNatTraversalSteps(const QString& serverId, INatTraversalControl* nat,
                                                       int localPort, quint64 stunToken) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt) {
        logWarning("ClientConnectionManager: NAT traversal attempt cancelled or not found");
        return;
    }
    // A value of 0 means that the pass was released. The other two tests catch a newer pass, on
    // this attempt or on another: if pass 4 is waiting when pass 5 takes the hold,
    // natTraversalHolder is 5 and pass 4 stops here without touching the port.
    if (stunToken == 0 || stunToken != attempt->stunRequestToken || stunToken != natTraversalHolder) {
        logWarning("ClientConnectionManager: NAT traversal pass was released or replaced before STUN could start");
        return;
    }
    setPhase(*attempt, attempt->phase, "Connecting...");
    const qint64 startedAt = timers.nowMs();
    QPointer<ClientConnectionManager> self(this);
    host.performStunRequestAsync(localPort, [self, serverId, stunToken, nat, localPort, startedAt](
                                                bool ok, const QString& externalIp, int externalPort) {
        if (self)
            self->onNatTraversalStunResult(serverId, stunToken, nat, localPort, startedAt, ok, externalIp,
                                           externalPort);
    });
}

void ClientConnectionManager::onNatTraversalStunResult(const QString& serverId, quint64 stunToken,
                                                       INatTraversalControl* nat, int localPort, qint64 startedAtMs,
                                                       bool ok, const QString& externalIp, int externalPort) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt || stunToken != attempt->stunRequestToken || attempt->phase != ConnectionPhase::NATTraversal) {
        logInfo(
            QStringLiteral(
                "ClientConnectionManager: Discarding STUN result for %1, the attempt that requested it has moved on")
                .arg(serverId));
        // An outdated result still has to end the traversal if its pass holds it. If the holder is
        // 0 the hold was already released, and if it is a newer token the traversal belongs to
        // that pass and is left alone.
        if (stunToken == natTraversalHolder) {
            natTraversalHolder = 0;
            endHeldNatTraversal(nat, serverId);
        }
        return;
    }
    // Both are cleared before the outcome is looked at. releaseNatTraversalHold then finds nothing
    // to release, so the failure branch below ends the traversal itself, and only once.
    attempt->stunRequestToken = 0;
    natTraversalHolder = 0;
    if (!ok) {
        logError("ClientConnectionManager: STUN request failed, trying the next connection method");
        // The order matters: the traversal is ended first, then the attempt's tunnel is cleaned
        // up, and only then does the next phase begin.
        endHeldNatTraversal(nat, serverId);
        cleanupAttemptTunnel(*attempt);
        progressToNextPhase(*attempt);
        return;
    }
    logInfo(QStringLiteral("ClientConnectionManager: STUN successful - External IP: %1:%2 (response time: %3ms)")
                .arg(externalIp)
                .arg(externalPort)
                .arg(timers.nowMs() - startedAtMs));
    setPhase(*attempt, attempt->phase, "Connecting...");
    // Packets from the same port keep the NAT mapping open while the server is being asked.
    // configureTunnelForNatTraversal stops them before the tunnel takes the port.
    if (!nat->startUdpKeepAlive(localPort))
        logWarning("ClientConnectionManager: Failed to start UDP keepalive, continuing anyway");
    sendNatTraversalRequest(*attempt, externalIp, externalPort, localPort);
}

void ClientConnectionManager::sendNatTraversalRequest(ConnectionAttempt& attempt, const QString& externalIp,
                                                      int externalPort, int localPort) {
    setPhase(attempt, attempt.phase, "Connecting...");
    if (!host.signalling()) {
        logError("ClientConnectionManager: WebSocket manager not available for NAT traversal");
        failConnection(attempt, "WebSocket manager not available");
        return;
    }
    setPhase(attempt, attempt.phase, "Connecting...");
    // The phase's own limit ends here, since the waits that follow have theirs:
    // kBackendWaitLimitMs for the backend connection and kNatResponseTimeoutMs for the answer.
    if (attempt.phaseTimer) attempt.phaseTimer->stop();
    const QString serverId = attempt.serverId;
    const auto giveUpWith = [this, serverId](const QString& warning) {
        ConnectionAttempt* current = findActive(serverId);
        if (!current) return;
        logWarning(warning);
        abandonNatTraversal(*current, false);
    };
    // May run much later than this method, so it captures copies and asks the host for the
    // signalling object again.
    const auto send = [this, serverId, externalIp, externalPort, localPort] {
        IConnectionSignalling* signalling = host.signalling();
        if (!signalling) return;
        // A request that did not go out is waited for like one that did: the answer's time limit ends the rung.
        const bool sent = signalling->sendNatTraversalRequest(serverId, externalIp, externalPort, localPort);
        // Looked up after the request went out, because no earlier pointer to the attempt can be
        // relied on by then.
        ConnectionAttempt* current = findAttempt(serverId);
        if (!current) return;
        // Opens the gate in onNatTraversalResponse. When sending failed it stays shut and the
        // timer below ends the rung.
        current->natRequestOut = sent;
        timers.retire(current->natResponseTimer);
        current->natResponseTimer = timers.create([this, serverId] { onNatResponseTimeout(serverId); });
        current->natResponseTimer->start(kNatResponseTimeoutMs);
    };
    const auto giveUp = [serverId, giveUpWith] {
        giveUpWith(QStringLiteral("ClientConnectionManager: No backend connection to carry the NAT traversal request "
                                  "for %1, trying the next phase")
                       .arg(serverId));
    };
    sendWhenBackendConnected(attempt, "the NAT traversal request", send, giveUp);
}

void ClientConnectionManager::onNatResponseTimeout(const QString& serverId) {
    ConnectionAttempt* attempt = findActive(serverId);
    // The timer may fire after the attempt has left this phase, and must not then abandon the
    // phase that followed.
    if (!attempt || attempt->phase != ConnectionPhase::NATTraversal) return;
    logWarning("ClientConnectionManager: NAT traversal response timeout");
    abandonNatTraversal(*attempt, false);
}

// Runs send at once when the link is ready, and also when there is no signalling object, a case
// send has to handle itself. With the link down, the checks that follow call either send or
// giveUp, and neither if the attempt changes phase in the meantime.
void ClientConnectionManager::sendWhenBackendConnected(ConnectionAttempt& attempt, const QString& what, Action send,
                                                       Action giveUp) {
    IConnectionSignalling* signalling = host.signalling();
    if (signalling && !signalling->isLinkReady()) {
        logInfo(QStringLiteral("ClientConnectionManager: Backend connection is down; sending %1 for %2 once it is back")
                    .arg(what, attempt.serverId));
        scheduleBackendCheck(attempt.serverId, attempt.stamp(), what, std::move(send), std::move(giveUp), 0);
        return;
    }
    send();
}

// Waits by scheduling itself again with the time waited so far. With a check interval of 500 ms
// and a limit of 2000 ms it would look at 500, 1000, 1500 and 2000 ms; at the last one 2000 is no
// longer below the limit, so it gives up.
void ClientConnectionManager::scheduleBackendCheck(const QString& serverId, PhaseStamp stamp, const QString& what,
                                                   Action send, Action giveUp, int waitedMs) {
    timers.singleShot(kBackendCheckMs, [this, serverId, stamp, what, send, giveUp, waitedMs] {
        ConnectionAttempt* attempt = findActive(serverId);
        if (!attempt || !(attempt->stamp() == stamp)) return;
        IConnectionSignalling* signalling = host.signalling();
        // A signalling object that has disappeared ends the wait as well, and leaves the decision
        // to send.
        if (!signalling || signalling->isLinkReady()) {
            logInfo(QStringLiteral("ClientConnectionManager: Backend connection is back after %1 ms; sending %2 for %3")
                        .arg(waitedMs + kBackendCheckMs)
                        .arg(what, serverId));
            send();
            return;
        }
        const int waited = waitedMs + kBackendCheckMs;
        if (waited < kBackendWaitLimitMs) {
            scheduleBackendCheck(serverId, stamp, what, send, giveUp, waited);
            return;
        }
        logWarning(
            QStringLiteral("ClientConnectionManager: Backend connection still down after %1 ms; not sending %2 for %3")
                .arg(kBackendWaitLimitMs)
                .arg(what, serverId));
        // giveUp may be empty; the wait then ends with the warning alone.
        if (giveUp) giveUp();
    });
}

void ClientConnectionManager::onNatTraversalResponse(const QString& serverId, bool success,
                                                     const QString& serverExternalIp, int serverExternalPort) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt) {
        logWarning("ClientConnectionManager: Received NAT traversal response for inactive attempt");
        return;
    }
    // Only an attempt that asked takes an answer: a newer attempt for the same server must not be pulled
    // into NAT traversal by the answer meant for the one it replaced.
    if (!attempt->natRequestOut) {
        logWarning(QStringLiteral(
                       "ClientConnectionManager: Ignoring NAT traversal response for %1 - this attempt sent no request")
                       .arg(attempt->serverId));
        return;
    }
    // One request takes one answer. A repeated answer is turned away by the test above and can't
    // configure the tunnel a second time.
    attempt->natRequestOut = false;
    if (!success) {
        logWarning(QStringLiteral("ClientConnectionManager: NAT traversal failed for %1").arg(attempt->serverId));
        setPhase(*attempt, ConnectionPhase::NATTraversal, "Connecting...");
        abandonNatTraversal(*attempt, false);
        return;
    }
    logInfo(QStringLiteral("ClientConnectionManager: NAT traversal response received - Server external: %1:%2")
                .arg(serverExternalIp)
                .arg(serverExternalPort));
    // The answer is here, so its time limit must not fire and abandon the rung while the tunnel is
    // being restarted.
    timers.retire(attempt->natResponseTimer);
    attempt->natResponseTimer = nullptr;
    setPhase(*attempt, ConnectionPhase::NATTraversal, "Connecting...");
    configureTunnelForNatTraversal(*attempt, serverExternalIp, serverExternalPort);
}

void ClientConnectionManager::configureTunnelForNatTraversal(ConnectionAttempt& attempt,
                                                             const QString& serverExternalIp, int serverExternalPort) {
    const QString endpoint = QStringLiteral("%1:%2").arg(serverExternalIp).arg(serverExternalPort);
    // Stopped before the update, because the tunnel is about to use the same local port.
    if (INatTraversalControl* nat = host.natTraversal()) nat->stopUdpKeepAlive();
    logInfo(QStringLiteral("ClientConnectionManager: Updating server endpoint for tunnel %1 to %2")
                .arg(attempt.serverId, endpoint));
    // Stored before the call, since the callback may come from inside it and is accepted only with
    // a matching token.
    const quint64 token = ++endpointUpdateTokenCounter;
    attempt.natEndpointUpdateToken = token;
    const QString serverId = attempt.serverId;
    QPointer<ClientConnectionManager> self(this);
    // Success is told in two steps: the return value says whether the update was taken on, the
    // callback whether the tunnel came up. A port of -1 is passed when no local port is known.
    const bool updated = host.updateTunnelEndpointForConnection(
        attempt.server, endpoint, kNatPeerKeepaliveSeconds, attempt.natLocalPort > 0 ? attempt.natLocalPort : -1,
        [self, serverId, token, endpoint](bool ok, const QString&) {
            if (self) self->onNatTunnelUpdated(serverId, token, endpoint, ok);
        });
    // The callback may already have run and changed or removed the attempt, so the reference is
    // given up and the attempt looked up again.
    ConnectionAttempt* current = findAttempt(serverId);
    if (!current) return;
    if (updated) {
        logInfo(
            QStringLiteral("ClientConnectionManager: Successfully updated peer endpoint for tunnel %1").arg(serverId));
        // If the callback came during the call, the token has been cleared and no limit is needed.
        // Otherwise the limit makes sure that a callback which fails to come does not leave the
        // attempt waiting in this phase.
        if (current->natEndpointUpdateToken == token)
            timers.singleShot(kNatTunnelUpLimitMs, [this, serverId, token] { onNatTunnelUpLimit(serverId, token); });
        return;
    }
    logWarning(QStringLiteral("ClientConnectionManager: Failed to update endpoint for NAT traversal connection to %1, "
                              "cleaning up and trying proxy fallback")
                   .arg(endpoint));
    // Cleared so that a callback that comes after the failure is ignored by onNatTunnelUpdated.
    current->natEndpointUpdateToken = 0;
    abandonNatTraversal(*current, false);
}

void ClientConnectionManager::onNatTunnelUpdated(const QString& serverId, quint64 token, const QString& endpoint,
                                                 bool ok) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt || attempt->natEndpointUpdateToken != token || attempt->phase != ConnectionPhase::NATTraversal) {
        logInfo(QStringLiteral(
                    "ClientConnectionManager: NAT traversal tunnel for %1 %2 after its attempt moved on; ignoring")
                    .arg(serverId, ok ? "came up" : "failed"));
        return;
    }
    // Also disarms onNatTunnelUpLimit: its timer still fires, but finds another token and returns.
    attempt->natEndpointUpdateToken = 0;
    if (ok) {
        // A tunnel that is up does not yet prove a connection. RX validation decides that next,
        // and the phase's time limit must not cut it short.
        if (attempt->phaseTimer) attempt->phaseTimer->stop();
        logInfo(QStringLiteral(
                    "ClientConnectionManager: Tunnel is running for NAT traversal, starting RX byte validation for %1")
                    .arg(endpoint));
        startRxValidation(*attempt, endpoint, 0);
        return;
    }
    logWarning(
        QStringLiteral("ClientConnectionManager: Tunnel for NAT traversal to %1 failed to start, trying the next phase")
            .arg(serverId));
    abandonNatTraversal(*attempt, false);
}

void ClientConnectionManager::onNatTunnelUpLimit(const QString& serverId, quint64 token) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt || attempt->natEndpointUpdateToken != token) return;
    logWarning(
        QStringLiteral(
            "ClientConnectionManager: Tunnel for NAT traversal to %1 was not up after %2 ms, trying the next phase")
            .arg(serverId)
            .arg(kNatTunnelUpLimitMs));
    // From here the update counts as given up: if the tunnel does come up later,
    // onNatTunnelUpdated finds no matching token and leaves the attempt alone.
    attempt->natEndpointUpdateToken = 0;
    abandonNatTraversal(*attempt, true);
}

bool ClientConnectionManager::releaseNatTraversalHold(ConnectionAttempt& attempt) {
    // The test for 0 is needed because both values are 0 when nothing is held, and would otherwise
    // match. An attempt that is not the holder gets false and leaves another pass's traversal
    // untouched.
    if (attempt.stunRequestToken == 0 || attempt.stunRequestToken != natTraversalHolder) return false;
    attempt.stunRequestToken = 0;
    natTraversalHolder = 0;
    logInfo(QStringLiteral("ClientConnectionManager: Releasing the NAT traversal %1 held while STUN was still out")
                .arg(attempt.serverId));
    endHeldNatTraversal(host.natTraversal(), attempt.serverId);
    return true;
}

void ClientConnectionManager::endHeldNatTraversal(INatTraversalControl* nat, const QString& serverId) {
    // Callers need not check first: without a manager or an active traversal there is nothing to
    // end.
    if (!nat || !nat->natTraversalActive()) return;
    const QString stopped = nat->deactivatedTunnelId();
    // A tunnel the traversal took down for another server comes back; this server's own stays down.
    const bool restore = !stopped.isEmpty() &&
                         ClientTunnelLifecycle::normalizeId(stopped) != ClientTunnelLifecycle::normalizeId(serverId);
    // While traversing to A, a stopped tunnel of B gives restore true, a stopped tunnel of A or an
    // empty id gives false. Both ids are normalised first, so that two spellings of one server's
    // id do not count as two servers.
    nat->cleanupAfterNatTraversal(false, restore);
}
