// The local-network and direct-address rungs, the tunnel start they share and received-byte validation.
#include <QHostAddress>
#include <QPointer>

#include "Connection/ClientConnectionManager.h"
#include "Connection/IConnectionHost.h"
#include "Connection/INatTraversalControl.h"
#include "KeyPair.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/NetworkUtils.h"
#include "Utils/SourceLog.h"

namespace {

// The port after the last ':' of a host:port text; nothing when there is no ':'.
std::optional<int> portOf(const QString& endpoint) {
    if (endpoint.isEmpty() || !endpoint.contains(':')) return std::nullopt;
    // Splitting at the last colon leaves the number behind it: text ending in ":40000" gives
    // 40000. An empty result means only that there was no colon, which is what lets the caller
    // fall through to its next source for a port.
    return endpoint.mid(endpoint.lastIndexOf(':') + 1).toInt();
}

// These words end up in the success message, as in "Connected via direct IP (endpoint)", so they
// are text a person may read and not keys to compare against.
QString methodName(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
            return "local network";
        case ConnectionPhase::DirectIP:
            return "direct IP";
        case ConnectionPhase::NATTraversal:
            return "NAT traversal";
        case ConnectionPhase::ProxyFallback:
            return "proxy fallback";
        default:
            return "unknown";
    }
}

}  // namespace

// The window counts scheduled waits of kRxPollMs, not clock time. With 1000 ms and a step of 200
// ms the counter is read at 0, 200, 400, 600 and 800, five reads in all; 10000 gives fifty and
// 20000 a hundred. A phase with window 0 would get a single read and then time out.
int ClientConnectionManager::rxValidationWindowMs(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
        case ConnectionPhase::DirectIP:
            return 1000;
        case ConnectionPhase::NATTraversal:
            return 10000;
        case ConnectionPhase::ProxyFallback:
            return 20000;
        default:
            return 0;
    }
}

// Returns bare addresses without a port; the port is chosen later, for each candidate. An empty
// list is a normal answer meaning the local rung has nothing to try, whether this device has no
// network, the server no known address, or the two do not meet.
QStringList ClientConnectionManager::findLocalNetworkCandidates(const Server& server) const {
    logDebug(QStringLiteral("ClientConnectionManager: Detecting local network IPs for server %1").arg(server.name));
    const auto networks = host.localNetworks();
    if (networks.isEmpty()) {
        logWarning("ClientConnectionManager: No local network interfaces found");
        return {};
    }
    // The endpoint text is consulted only when the server reported no address list. The current
    // endpoint then wins over the older one, and the part before the first colon is taken, so text
    // without a colon is used whole.
    QStringList addresses = server.allIps;
    if (addresses.isEmpty()) {
        const QString text = server.currentEndpoint.isEmpty() ? server.endpoint : server.currentEndpoint;
        const QString hostPart = text.split(':').value(0);
        if (!hostPart.isEmpty()) addresses << hostPart;
    }
    if (addresses.isEmpty()) {
        logWarning(QStringLiteral("ClientConnectionManager: No IP addresses found for server %1").arg(server.name));
        return {};
    }
    logDebug(QStringLiteral("ClientConnectionManager: Checking %1 server IPs against %2 local networks")
                 .arg(addresses.size())
                 .arg(networks.size()));
    const QStringList found = NetworkUtils::findServerIpsOnLocalNetwork(addresses, networks);
    if (found.isEmpty())
        logDebug(QStringLiteral("ClientConnectionManager: No local network IPs found for server %1").arg(server.name));
    else
        logInfo(QStringLiteral("ClientConnectionManager: Found %1 local network IP candidates for server %2: %3")
                    .arg(found.size())
                    .arg(server.name, found.join(", ")));
    return found;
}

void ClientConnectionManager::tryLocalNetworkConnection(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Trying local network connection for %1").arg(attempt.serverId));
    setPhase(attempt, ConnectionPhase::LocalNetwork, "Connecting...");
    attempt.localCandidates = findLocalNetworkCandidates(attempt.server);
    // The index belongs to the list just built and has to restart with it; a leftover value would
    // skip candidates or end the rung at once.
    attempt.localCandidateIndex = 0;
    if (attempt.localCandidates.isEmpty()) {
        logInfo(QStringLiteral(
                    "ClientConnectionManager: No local network candidates found for %1, progressing to direct IP phase")
                    .arg(attempt.serverId));
        progressToNextPhase(attempt);
        return;
    }
    logInfo(QStringLiteral("ClientConnectionManager: Found %1 local network candidates for server %2")
                .arg(attempt.localCandidates.size())
                .arg(attempt.serverId));
    tryNextLocalCandidate(attempt);
}

// Takes one candidate per call and is called again by whatever finds that candidate failed: the
// early exits below, a failed tunnel start, or a validation that ran out. When the list is used up
// it leaves the rung, so callers need not check whether any candidate remains.
void ClientConnectionManager::tryNextLocalCandidate(ConnectionAttempt& attempt) {
    if (attempt.localCandidateIndex >= attempt.localCandidates.size()) {
        logInfo(QStringLiteral(
                    "ClientConnectionManager: All local network candidates exhausted for %1, progressing to next phase")
                    .arg(attempt.serverId));
        progressToNextPhase(attempt);
        return;
    }
    const QString candidate = attempt.localCandidates.at(attempt.localCandidateIndex);
    // Advanced before anything can fail, so each retry moves to the following candidate and the
    // recursion ends after at most as many steps as the list has entries. It also makes the log
    // count from one: index 0 of three shows as 1/3.
    attempt.localCandidateIndex += 1;
    logInfo(QStringLiteral("ClientConnectionManager: Trying local network candidate %1 (%2/%3) for server %4")
                .arg(candidate)
                .arg(attempt.localCandidateIndex)
                .arg(attempt.localCandidates.size())
                .arg(attempt.serverId));
    setPhase(attempt, ConnectionPhase::LocalNetwork, "Connecting...");
    if (!ensureClientConfig(attempt)) {
        logError(QStringLiteral("ClientConnectionManager: Failed to create client config for %1, trying next candidate")
                     .arg(attempt.serverId));
        tryNextLocalCandidate(attempt);
        return;
    }
    // Sources in order of preference: the reported listening port, the port of the current
    // endpoint, that of the older endpoint, then 51820. A server with no listening port, an empty
    // current endpoint and an older endpoint ending in ":40000" is tried on 40000.
    int port = kDefaultServerPort;
    if (attempt.server.listeningPort) {
        port = *attempt.server.listeningPort;
        logDebug(QStringLiteral("ClientConnectionManager: Using listeningPort %1 for local connection").arg(port));
    } else if (const auto current = portOf(attempt.server.currentEndpoint)) {
        port = *current;
        logDebug(QStringLiteral("ClientConnectionManager: Using port %1 from currentEndpoint for local connection")
                     .arg(port));
    } else if (const auto legacy = portOf(attempt.server.endpoint)) {
        port = *legacy;
        logDebug(QStringLiteral("ClientConnectionManager: Using port %1 from legacy endpoint for local connection")
                     .arg(port));
    }
    const QString endpoint = QStringLiteral("%1:%2").arg(candidate).arg(port);
    logInfo(QStringLiteral("ClientConnectionManager: Attempting local network connection to %1").arg(endpoint));
    // The endpoint has to be stored before the start, because startClientTunnel is given only the
    // server id and a callback. The endpoint passed on to startTunnelForEndpoint serves logging,
    // validation and messages.
    if (!host.updateServerEndpoint(attempt.serverId, endpoint)) {
        logWarning(QStringLiteral("ClientConnectionManager: Failed to update endpoint for local network connection to "
                                  "%1:%2, cleaning up and trying next candidate")
                       .arg(candidate)
                       .arg(port));
        cleanupAttemptTunnel(attempt);
        tryNextLocalCandidate(attempt);
        return;
    }
    startTunnelForEndpoint(attempt, endpoint);
}

// Each check that fails hands over to the next phase and returns at once; there is a single
// address here, so no candidate loop. The order matters: the address is normalised first, then
// tested for presence, and the finished endpoint is tested before it is stored.
void ClientConnectionManager::tryDirectIPConnection(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Trying direct IP connection for %1").arg(attempt.serverId));
    QHostAddress address;
    // Text that does not parse as an address, including empty text and host names, skips this
    // block and is dealt with by the checks further down.
    if (address.setAddress(attempt.server.publicIp) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped) {
            const QString dotted = QHostAddress(v4).toString();
            logInfo(QStringLiteral("ClientConnectionManager: Public IP %1 for %2 is IPv4-mapped, dialling it as %3")
                        .arg(attempt.server.publicIp, attempt.serverId, dotted));
            // Written back to the attempt, so the endpoint built below uses the dotted form. An
            // address in the "::ffff:" form would otherwise be refused by the IPv4 endpoint test.
            attempt.server.publicIp = dotted;
        } else {
            logInfo(QStringLiteral("ClientConnectionManager: Public IP %1 for %2 is IPv6, which this client does not "
                                   "dial, progressing to NAT traversal")
                        .arg(attempt.server.publicIp, attempt.serverId));
            progressToNextPhase(attempt);
            return;
        }
    }
    if (attempt.server.publicIp.isEmpty()) {
        logWarning(
            QStringLiteral("ClientConnectionManager: No public IP available for %1, progressing to NAT traversal")
                .arg(attempt.serverId));
        progressToNextPhase(attempt);
        return;
    }
    if (!ensureClientConfig(attempt)) {
        logError(QStringLiteral("ClientConnectionManager: Failed to create client config for %1, trying NAT traversal")
                     .arg(attempt.serverId));
        progressToNextPhase(attempt);
        return;
    }
    // Unlike the local rung, this one does not take a port from the stored endpoints: it is the
    // reported listening port or 51820.
    int port = kDefaultServerPort;
    if (attempt.server.listeningPort) {
        port = *attempt.server.listeningPort;
        logDebug(QStringLiteral("ClientConnectionManager: Using listeningPort %1 for direct IP connection").arg(port));
    } else {
        logDebug(QStringLiteral("ClientConnectionManager: Using default port %1 for direct IP connection").arg(port));
    }
    const QString endpoint = QStringLiteral("%1:%2").arg(attempt.server.publicIp).arg(port);
    if (!isIPv4Endpoint(endpoint)) {
        logWarning(QStringLiteral("ClientConnectionManager: The service gave %1 an endpoint %2 that is not an IPv4 "
                                  "address and port, progressing to NAT traversal")
                       .arg(attempt.serverId, endpoint));
        progressToNextPhase(attempt);
        return;
    }
    logInfo(QStringLiteral("ClientConnectionManager: Attempting direct IP connection to %1").arg(endpoint));
    if (host.updateServerEndpoint(attempt.serverId, endpoint)) {
        startTunnelForEndpoint(attempt, endpoint);
        return;
    }
    logWarning(QStringLiteral("ClientConnectionManager: Failed to update endpoint for direct IP connection to %1, "
                              "cleaning up and trying NAT traversal")
                   .arg(endpoint));
    cleanupAttemptTunnel(attempt);
    progressToNextPhase(attempt);
}

// Makes sure there is a stored configuration whose endpoint can then be updated. An existing one
// is left untouched, so calling this for each candidate and again on the direct rung is harmless.
// False means nothing was stored, and the callers then skip to their next candidate or phase.
bool ClientConnectionManager::ensureClientConfig(ConnectionAttempt& attempt) {
    if (host.hasClientConfigForServer(attempt.serverId)) {
        logDebug(QStringLiteral("ClientConnectionManager: Client config already exists for %1").arg(attempt.serverId));
        return true;
    }
    logInfo(QStringLiteral("ClientConnectionManager: Creating basic client config for %1").arg(attempt.serverId));
    if (attempt.server.publicIp.isEmpty())
        logWarning(QStringLiteral("ClientConnectionManager: No server public key available for %1, using temporary key")
                       .arg(attempt.serverId));
    // The stored configuration with the server's real key comes with the answer to the connection request;
    // this one only fills the gap, so its peer key is a placeholder.
    ConfigTypes::ClientConfig config;
    config.interface.privateKey = generateKeyPair().privateKey;
    config.interface.address = "10.0.0.2/16";
    config.interface.mtu = 1280;
    config.interface.dns = {"8.8.8.8", "8.8.4.4"};
    ConfigTypes::PeerConfig peer;
    // Only the public half of this second pair is kept; its private half is dropped here, so the
    // key serves to fill the field and matches no server.
    peer.publicKey = generateKeyPair().publicKey;
    // A loopback filler as well: both callers in this file replace it through updateServerEndpoint
    // before they start the tunnel.
    peer.endpoint = "127.0.0.1:51820";
    peer.allowedIps = {"0.0.0.0/0"};
    peer.persistentKeepalive = 25;
    config.peers.push_back(peer);
    const bool stored = host.setupClientTunnel(attempt.serverId, config);
    if (stored) {
        // Index 0 is the one peer pushed above. The link is made only after the configuration was
        // stored, since before that there is no peer for it to point at.
        host.associateDeviceWithPeer(attempt.serverId, 0);
        logInfo(QStringLiteral("ClientConnectionManager: Associated server device ID %1 with peer index 0")
                    .arg(attempt.serverId));
    }
    return stored;
}

// Shared by the rungs; the result arrives in a callback. The attempt may be gone by then, so the
// callback holds the server id and a stamp instead of the reference, and looks the attempt up
// again.
void ClientConnectionManager::startTunnelForEndpoint(ConnectionAttempt& attempt, const QString& endpoint) {
    if (!attempt.isActive) return;
    logInfo(QStringLiteral("ClientConnectionManager: Starting tunnel for %1").arg(endpoint));
    const QString serverId = attempt.serverId;
    const PhaseStamp stamp = attempt.stamp();
    // The host may answer after this manager was destroyed; the guarded pointer is then null and
    // the callback does nothing.
    QPointer<ClientConnectionManager> self(this);
    host.startClientTunnel(serverId, [self, serverId, endpoint, stamp](bool ok, const QString& error) {
        if (!self) return;
        ConnectionAttempt* current = self->findActive(serverId);
        if (!current) {
            logDebug(
                QStringLiteral("ClientConnectionManager: Tunnel activation callback for %1 - attempt no longer active")
                    .arg(serverId));
            return;
        }
        // An active attempt for the same server is not enough: it may have moved to another phase
        // run meanwhile. Acting on the old result would validate the wrong endpoint or skip a rung
        // that has just begun.
        if (!(current->stamp() == stamp)) {
            logInfo(
                QStringLiteral("ClientConnectionManager: Tunnel start for %1 %2 after its phase moved on, ignoring it")
                    .arg(endpoint, ok ? "finished" : "failed"));
            return;
        }
        if (ok) {
            logInfo(QStringLiteral("ClientConnectionManager: Tunnel activated for %1, starting RX byte validation")
                        .arg(endpoint));
            // A started tunnel proves nothing about the path, so success is not reported here; the
            // received-byte check decides, with its waiting count starting at zero.
            self->startRxValidation(*current, endpoint, 0);
            return;
        }
        logWarning(QStringLiteral("ClientConnectionManager: Failed to start tunnel for %1: %2, trying next candidate")
                       .arg(endpoint, error));
        // A failed start costs the local rung one candidate, whereas the other phases have no
        // further candidate here and move on.
        if (current->phase == ConnectionPhase::LocalNetwork) {
            self->tryNextLocalCandidate(*current);
            return;
        }
        if (current->phase == ConnectionPhase::NATTraversal)
            if (INatTraversalControl* nat = self->host.natTraversal()) nat->cleanupAfterNatTraversal(false, false);
        self->progressToNextPhase(*current);
    });
}

void ClientConnectionManager::startRxValidation(ConnectionAttempt& attempt, const QString& endpoint, int elapsedMs) {
    if (!attempt.isActive) {
        logWarning("ClientConnectionManager: Endpoint validation stopped - attempt no longer active");
        return;
    }
    setPhase(attempt, attempt.phase, "Connecting...");
    // One entry per server, so a new query replaces an older one. It is stored before the request
    // goes out, so that an answer finds its entry however soon it comes.
    rxPolls[attempt.serverId] = RxPoll{endpoint, elapsedMs, rxValidationWindowMs(attempt.phase)};
    host.getTunnelRxBytesAsync(attempt.serverId);
}

void ClientConnectionManager::onTunnelRxBytesReady(QString serverId, qulonglong rxBytes) {
    // A reply for another server leaves every other query waiting for its own.
    const auto found = rxPolls.find(serverId);
    if (found == rxPolls.end()) return;
    const RxPoll poll = found->second;
    // The entry is used up by its first answer, which is why it was copied above. A duplicate or
    // unrequested answer finds no entry and is ignored, so it cannot start a second chain of
    // polls.
    rxPolls.erase(found);
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt) return;
    logDebug(QStringLiteral("ClientConnectionManager: Endpoint validation rxBytes: %1 (waited %2ms) for %3")
                 .arg(rxBytes)
                 .arg(poll.elapsedMs)
                 .arg(poll.endpoint));
    if (rxBytes > 0) {
        logInfo(QStringLiteral("ClientConnectionManager: Endpoint validation successful - rx bytes: %1 for %2")
                    .arg(rxBytes)
                    .arg(poll.endpoint));
        // The traversal's own keep-alive and state are wound up before the connection is reported
        // as complete. The first cleanup argument is true here and false on the failure paths.
        if (attempt->phase == ConnectionPhase::NATTraversal) {
            if (INatTraversalControl* nat = host.natTraversal()) {
                nat->stopUdpKeepAlive();
                nat->cleanupAfterNatTraversal(true, false);
            }
        }
        completeConnection(*attempt, true,
                           QStringLiteral("Connected via %1 (%2)").arg(methodName(attempt->phase), poll.endpoint));
        return;
    }
    // Another read is planned only if it would fall inside the window. At 600 of 1000 ms, 800 is
    // still below 1000 and the poll goes on; at 800 the sum is 1000, not below it, and the timeout
    // path runs.
    if (poll.elapsedMs + kRxPollMs < poll.windowMs) {
        const QString endpoint = poll.endpoint;
        const int elapsed = poll.elapsedMs + kRxPollMs;
        const PhaseStamp stamp = attempt->stamp();
        timers.singleShot(kRxPollMs, [this, serverId, endpoint, elapsed, stamp] {
            ConnectionAttempt* current = findActive(serverId);
            // The stamp ends the chain when the attempt changed phase during the wait; without it
            // an old poll would go on beside the new phase's own.
            if (current && current->stamp() == stamp) startRxValidation(*current, endpoint, elapsed);
        });
        return;
    }
    onRxValidationTimeout(*attempt, poll);
}

// The phase decides how to leave: the direct rung waits a fixed time with its tunnel up, the
// others stop their tunnel and go on when that is done. Both ways end in the same tryNext step.
void ClientConnectionManager::onRxValidationTimeout(ConnectionAttempt& attempt, const RxPoll& poll) {
    logInfo(QStringLiteral("ClientConnectionManager: Endpoint validation timeout after %1ms for %2")
                .arg(poll.windowMs)
                .arg(poll.endpoint));
    const ConnectionPhase phase = attempt.phase;
    if (phase == ConnectionPhase::NATTraversal) {
        if (INatTraversalControl* nat = host.natTraversal()) {
            nat->stopUdpKeepAlive();
            nat->cleanupAfterNatTraversal(false, false);
        }
    }
    setPhase(attempt, phase,
             phase == ConnectionPhase::DirectIP ? "Trying next method..." : "Unable to connect, trying next method...");
    const QString serverId = attempt.serverId;
    // Taken after the setPhase call above, so whatever that call changes is already part of the
    // stamp that tryNext compares.
    const PhaseStamp stamp = attempt.stamp();
    const auto tryNext = [this, serverId, phase, stamp] {
        ConnectionAttempt* current = findActive(serverId);
        // The wait or the stop may outlast the phase or the attempt, as when the person cancels;
        // the step is then dropped instead of pushing a newer run forward.
        if (!current || !(current->stamp() == stamp)) return;
        if (phase == ConnectionPhase::LocalNetwork)
            tryNextLocalCandidate(*current);
        else
            progressToNextPhase(*current);
    };
    // The direct rung's tunnel stays up: the NAT traversal that follows takes it down to free its port.
    if (phase == ConnectionPhase::DirectIP) {
        timers.singleShot(kNextPhaseAfterDirectTimeoutMs, [serverId, tryNext] {
            logDebug(QStringLiteral("ClientConnectionManager: Tunnel cleanup complete for %1, trying next candidate")
                         .arg(serverId));
            tryNext();
        });
        return;
    }
    // The next candidate needs the port this tunnel holds: it starts once the stop is done, not after a guess.
    logInfo(QStringLiteral("ClientConnectionManager: Stopping the tunnel of %1; the next candidate follows once it is "
                           "down")
                .arg(serverId));
    QPointer<ClientConnectionManager> self(this);
    const bool stopping = host.stopClientTunnel(serverId, [self, serverId, tryNext] {
        if (!self) return;
        logInfo(QStringLiteral("ClientConnectionManager: Tunnel cleanup complete for %1, trying next candidate")
                    .arg(serverId));
        tryNext();
    });
    // No stop was started, so there is nothing to wait for and the ladder goes on at once; without
    // this call the attempt would stay on this rung until something else moved it.
    if (!stopping) tryNext();
}
