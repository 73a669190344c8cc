/*
 * Brings a client tunnel up by walking a ladder of methods, from local network through direct IP
 * and NAT traversal to proxy, leaving out those switched off in the settings. connectToServer puts
 * an attempt into the shared attempts list, and timeouts or abandoned phases move it down until
 * completeConnection reports the result. Timer and stop callbacks carry the server id and look the
 * attempt up again, because it may have ended or been replaced meanwhile. A finished attempt stays
 * listed to answer state queries until endConnection removes it or a new connect replaces it.
 */
#include "Connection/ClientConnectionManager.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>
#include <algorithm>
#include <map>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/IConnectionHost.h"
#include "Connection/INatTraversalControl.h"
#include "Connection/ISessionServices.h"
#include "Utils/SourceLog.h"

namespace {

// Returns null for a phase without a switch, such as Idle; isSwitchOn treats that as not switched
// off.
const char* switchKey(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
            return "debug_skip_local_network_discovery";
        case ConnectionPhase::DirectIP:
            return "debug_skip_public_ip";
        case ConnectionPhase::NATTraversal:
            return "debug_skip_nat_traversal";
        case ConnectionPhase::ProxyFallback:
            return "debug_skip_proxy_fallback";
        default:
            return nullptr;
    }
}

// The order here must agree with the numeric order of the enum: nextEnabledPhase takes the first
// entry with a higher value, and progressToNextPhase compares values while walking the same array.
constexpr ConnectionPhase kLadder[] = {ConnectionPhase::LocalNetwork, ConnectionPhase::DirectIP,
                                       ConnectionPhase::NATTraversal, ConnectionPhase::ProxyFallback};

}  // namespace

ClientConnectionManager::ClientConnectionManager(IConnectionHost& host, LinkClock& clock, QObject* parent)
    : QObject(parent), host(host), timers(clock), responsiveness(ResponsivenessRule::fromSettings(host)) {
    responsivenessTimer = timers.createRepeating([this] { checkServersResponding(); });
    responsivenessTimer->start(responsiveness.checkMs);
    const auto networks = host.localNetworks();
    logInfo("ClientConnectionManager: Local network interfaces detected:");
    for (const auto& network : networks)
        logInfo(QStringLiteral("ClientConnectionManager: - %1/%2").arg(network.first, network.second));
    if (networks.isEmpty()) logWarning("ClientConnectionManager: No local network interfaces found");
}

// Unfinished attempts lose their tunnel here. completeConnection has cleared isActive on a
// connected one, so its tunnel is not stopped by this loop.
ClientConnectionManager::~ClientConnectionManager() {
    for (auto& attempt : attempts)
        if (attempt->isActive) releaseAttemptResources(*attempt, true);
}

QString ClientConnectionManager::stateToString(ConnectionState state) {
    switch (state) {
        case ConnectionState::Idle:
            return "Idle";
        case ConnectionState::Connecting:
            return "Connecting";
        case ConnectionState::Connected:
            return "Connected";
        case ConnectionState::Failed:
            return "Failed";
    }
    return "Unknown";
}

QString ClientConnectionManager::phaseToString(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::Idle:
            return "Idle";
        case ConnectionPhase::LocalNetwork:
            return "LocalNetwork";
        case ConnectionPhase::DirectIP:
            return "DirectIP";
        case ConnectionPhase::NATTraversal:
            return "NATTraversal";
        case ConnectionPhase::ProxyFallback:
            return "ProxyFallback";
    }
    return "Unknown";
}

// Accepts an id with braces or in upper case, since it is normalized first. The pointer belongs to
// attempts and dies when the attempt is replaced or removed, so it must not be kept across a
// callback.
ConnectionAttempt* ClientConnectionManager::findAttempt(const QString& serverId) const {
    const QString key = ClientTunnelLifecycle::normalizeId(serverId);
    for (const auto& attempt : attempts)
        if (attempt->serverId.compare(key, Qt::CaseInsensitive) == 0) return attempt.get();
    return nullptr;
}

// Active means still trying: a connected or failed attempt is found by findAttempt but gives null
// here.
ConnectionAttempt* ClientConnectionManager::findActive(const QString& serverId) const {
    ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt && attempt->isActive ? attempt : nullptr;
}

ConnectionState ClientConnectionManager::getConnectionState(const QString& serverId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt ? attempt->state : ConnectionState::Idle;
}

ConnectionPhase ClientConnectionManager::getConnectionPhase(const QString& serverId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt ? attempt->phase : ConnectionPhase::Idle;
}

QString ClientConnectionManager::getConnectionMessage(const QString& serverId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt ? attempt->message : QString();
}

bool ClientConnectionManager::hasConnectingAttempt() const {
    return std::any_of(attempts.begin(), attempts.end(), [](const auto& attempt) {
        return attempt->isActive && attempt->state == ConnectionState::Connecting;
    });
}

bool ClientConnectionManager::isSwitchOn(ConnectionPhase phase) const {
    const char* key = switchKey(phase);
    return key && host.setting(QString::fromLatin1(key)).toBool();
}

// Refuses a second connect while one is still trying. An attempt that has finished, connected ones
// included, is released with its tunnel and replaced in the same list slot, so a server keeps a
// single entry.
void ClientConnectionManager::connectToServer(const Server& server) {
    const QString serverId = ClientTunnelLifecycle::normalizeId(server.id.toString(QUuid::WithoutBraces));
    logInfo(QStringLiteral("ClientConnectionManager: Starting connection to server %1").arg(serverId));
    ConnectionAttempt* existing = findAttempt(serverId);
    if (existing && existing->isActive) {
        logWarning(
            QStringLiteral("ClientConnectionManager: Connection attempt already in progress for %1").arg(serverId));
        return;
    }
    auto attempt = std::make_unique<ConnectionAttempt>();
    attempt->serverId = serverId;
    attempt->server = server;
    if (analytics) attempt->connectionId = analytics->startConnectionAttempt(serverId);
    // The post-connect check tells sessions apart by this id, so every session has its own.
    if (attempt->connectionId.isEmpty()) attempt->connectionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    attempt->phaseStartedAtMs = timers.nowMs();
    // The timer captures the id rather than the attempt, so a timeout looks up whatever attempt is
    // current instead of following a stale pointer.
    attempt->phaseTimer = timers.create([this, serverId] { onPhaseTimeout(serverId); });
    // Moving the unique_ptr into the list leaves the attempt at the same address, so this
    // reference stays valid after the move.
    ConnectionAttempt& started = *attempt;
    if (existing) {
        // This has to come before the slot is overwritten, because the assignment destroys the
        // existing attempt together with its record of timers and holds.
        releaseAttemptResources(*existing, true);
        const auto slot = std::find_if(attempts.begin(), attempts.end(),
                                       [existing](const auto& owned) { return owned.get() == existing; });
        *slot = std::move(attempt);
    } else {
        attempts.push_back(std::move(attempt));
    }
    startConnectionAttempt(started);
}

void ClientConnectionManager::startConnectionAttempt(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Starting connection attempt %1 for %2")
                .arg(attempt.attemptNumber + 1)
                .arg(attempt.serverId));
    attempt.attemptNumber += 1;
    setState(attempt, ConnectionState::Connecting);
    // Asking from Idle gives the first enabled phase, which needs Idle to rank below the ladder's
    // phases. Idle as the answer means that all four are switched off.
    const ConnectionPhase first = nextEnabledPhase(ConnectionPhase::Idle);
    if (first == ConnectionPhase::Idle) {
        failConnection(attempt, "All connection methods disabled via debug settings");
        return;
    }
    static const std::map<ConnectionPhase, QString> firstMessages{
        {ConnectionPhase::LocalNetwork, "Trying local network..."},
        {ConnectionPhase::DirectIP, "Trying direct connection..."},
        {ConnectionPhase::NATTraversal, "Trying NAT traversal..."},
        {ConnectionPhase::ProxyFallback, "Trying proxy connection..."}};
    setPhase(attempt, first, firstMessages.at(first));
    enterPhase(attempt, first);
}

void ClientConnectionManager::enterPhase(ConnectionAttempt& attempt, ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
            return tryLocalNetworkConnection(attempt);
        case ConnectionPhase::DirectIP:
            return tryDirectIPConnection(attempt);
        case ConnectionPhase::NATTraversal:
            return tryNATTraversalConnection(attempt);
        case ConnectionPhase::ProxyFallback:
            return tryProxyFallbackConnection(attempt);
        default:
            return;
    }
}

// A new message within the same phase keeps the start time and the serial; a change of phase
// renews both. The signal goes out in either case, so progress texts can be updated mid-phase.
void ClientConnectionManager::setPhase(ConnectionAttempt& attempt, ConnectionPhase phase, const QString& message) {
    if (phase != attempt.phase) {
        attempt.phaseStartedAtMs = timers.nowMs();
        attempt.phaseSerial = ++phaseSerialCounter;
    }
    attempt.phase = phase;
    attempt.message = message;
    emit connectionPhaseChanged(attempt.serverId, phase, message);
}

void ClientConnectionManager::setState(ConnectionAttempt& attempt, ConnectionState state) {
    if (attempt.state == state) return;
    attempt.state = state;
    emit connectionStateChanged(attempt.serverId, state);
}

// From DirectIP with NAT traversal switched off this returns ProxyFallback. From ProxyFallback it
// returns Idle, which callers read as the end of the ladder. The switches are read on each call,
// so a change takes effect at the next step.
ConnectionPhase ClientConnectionManager::nextEnabledPhase(ConnectionPhase current) const {
    for (const ConnectionPhase candidate : kLadder)
        if (static_cast<int>(candidate) > static_cast<int>(current) && !isSwitchOn(candidate)) return candidate;
    return ConnectionPhase::Idle;
}

void ClientConnectionManager::progressToNextPhase(ConnectionAttempt& attempt) {
    const ConnectionPhase next = nextEnabledPhase(attempt.phase);
    if (next == ConnectionPhase::Idle) {
        failConnection(attempt, "All remaining connection methods failed or disabled");
        return;
    }
    QString notes;
    static const std::map<ConnectionPhase, QString> skipNotes{
        {ConnectionPhase::LocalNetwork, " [Skipping Local Network]"},
        {ConnectionPhase::DirectIP, " [Skipping Public IP]"},
        {ConnectionPhase::NATTraversal, " [Skipping NAT Traversal]"}};
    // Going from LocalNetwork to NATTraversal with direct IP switched off adds " [Skipping Public
    // IP]". The walk includes the current phase, which gets a note too if its switch was turned on
    // after it was entered.
    for (const ConnectionPhase walked : kLadder) {
        if (static_cast<int>(walked) < static_cast<int>(attempt.phase)) continue;
        if (walked == next) break;
        if (skipNotes.count(walked) && isSwitchOn(walked)) notes += skipNotes.at(walked);
    }
    // LocalNetwork has no text because the next phase ranks above the current one, so an attempt
    // already on the ladder can't come back to it. A phase added to the ladder needs an entry, or
    // at() throws.
    static const std::map<ConnectionPhase, QString> messages{
        {ConnectionPhase::DirectIP, "Trying direct IP connection..."},
        {ConnectionPhase::NATTraversal, "Attempting NAT traversal..."},
        {ConnectionPhase::ProxyFallback, "Using proxy fallback..."}};
    logInfo(QStringLiteral("ClientConnectionManager: Progressing to %1 for %2%3")
                .arg(phaseToString(next), attempt.serverId, notes));
    setPhase(attempt, next, messages.at(next) + notes);
    enterPhase(attempt, next);
}

// The interval is recorded even when the timer is gone, which is the case once releaseTimers has
// run.
void ClientConnectionManager::restartPhaseTimer(ConnectionAttempt& attempt, int intervalMs) {
    attempt.phaseTimeoutMs = intervalMs;
    if (!attempt.phaseTimer) return;
    attempt.phaseTimer->stop();
    attempt.phaseTimer->start(intervalMs);
}

// Gives up on the current phase. The hold is released first in all cases; what follows depends on
// whether a tunnel may have been started.
void ClientConnectionManager::onPhaseTimeout(const QString& serverId) {
    ConnectionAttempt* attempt = findActive(serverId);
    if (!attempt) return;
    logInfo(QStringLiteral("ClientConnectionManager: Phase timeout for %1, progressing to next phase").arg(serverId));
    const bool held = releaseNatTraversalHold(*attempt);
    // With a start token set, the NAT phase's tunnel has to be down before the next phase begins,
    // so the move waits for the stop. The cleanup further down asks for a stop without waiting for
    // it.
    if (attempt->phase == ConnectionPhase::NATTraversal && attempt->natTunnelStartToken != 0) {
        attempt->natTunnelStartToken = 0;
        stopTunnelThenProgress(*attempt);
        return;
    }
    if (held) cleanupAttemptTunnel(*attempt);
    progressToNextPhase(*attempt);
}

// Moves on when the stop has completed, or at once when the host reports that it started none. The
// stamp taken beforehand ties the callback to this point of the attempt: if the attempt has moved
// on, ended or been replaced by then, the callback must not push it a step further.
void ClientConnectionManager::stopTunnelThenProgress(ConnectionAttempt& attempt) {
    const QString serverId = attempt.serverId;
    const PhaseStamp stamp = attempt.stamp();
    QPointer<ClientConnectionManager> self(this);
    // The callback may outlive the manager; the QPointer then reads null and nothing is touched.
    const bool started = host.stopClientTunnel(serverId, [self, serverId, stamp] {
        if (!self) return;
        ConnectionAttempt* current = self->findActive(serverId);
        if (!current || !(current->stamp() == stamp)) return;
        self->progressToNextPhase(*current);
    });
    if (started) {
        logInfo(QStringLiteral("ClientConnectionManager: Stopping the tunnel for %1 before trying the next phase")
                    .arg(serverId));
        return;
    }
    progressToNextPhase(attempt);
}

// The single exit for success and failure. Timers and polls go first so that they can't act on a
// finished attempt, then the state changes and isActive is cleared, and the completion signals
// come last, when queries already give the final result.
void ClientConnectionManager::completeConnection(ConnectionAttempt& attempt, bool success, const QString& message) {
    logInfo(QStringLiteral("ClientConnectionManager: Connection %1 for %2: %3")
                .arg(success ? "succeeded" : "failed", attempt.serverId, message));
    if (success) {
        attempt.sessionStartedAtMs = timers.nowMs();
        // Read from the phase that succeeded, so the phase must still be set when the attempt
        // completes.
        attempt.sessionIsProxy = attempt.phase == ConnectionPhase::ProxyFallback;
        logDebug(QStringLiteral("ClientConnectionManager: VPN session started at %1, isProxy: %2")
                     .arg(QDateTime::fromMSecsSinceEpoch(attempt.sessionStartedAtMs).toString(Qt::ISODate))
                     .arg(attempt.sessionIsProxy ? 1 : 0));
        startSessionStats(attempt);
    } else {
        releaseNatTraversalHold(attempt);
        cleanupAttemptTunnel(attempt);
    }
    releaseTimers(attempt);
    rxPolls.erase(attempt.serverId);
    setState(attempt, success ? ConnectionState::Connected : ConnectionState::Failed);
    attempt.isActive = false;
    if (analytics)
        analytics->completeConnectionAttempt(attempt.connectionId, success, analyticsPhase(attempt.phase),
                                             success ? QString() : message);
    // Copied because a slot on the first signal may end the connection and remove the attempt,
    // while the second signal still needs both values.
    const QString serverId = attempt.serverId;
    const ConnectionPhase phase = attempt.phase;
    emit connectionProgress(serverId, success ? 100 : 0, message);
    emit connectionCompleted(serverId, success, message, phase);
}

// The reason travels on as the message of the completion signal and as the error text for
// analytics.
void ClientConnectionManager::failConnection(ConnectionAttempt& attempt, const QString& reason) {
    logError(QStringLiteral("ClientConnectionManager: Connection failed for %1: %2").arg(attempt.serverId, reason));
    cleanupAttemptTunnel(attempt);
    completeConnection(attempt, false, reason);
}

// Asks for the stop without a callback, so callers go on before the tunnel is down. Standard
// exceptions are logged and swallowed: the destructor comes through here, and the other callers
// still have timers and state to settle.
void ClientConnectionManager::cleanupAttemptTunnel(ConnectionAttempt& attempt) {
    logInfo(QStringLiteral("ClientConnectionManager: Cleaning up interface for connection attempt %1")
                .arg(attempt.serverId));
    try {
        if (host.stopClientTunnel(attempt.serverId))
            logDebug(QStringLiteral("ClientConnectionManager: Stopped client tunnel for %1").arg(attempt.serverId));
        else
            logDebug(QStringLiteral("ClientConnectionManager: No active tunnel found for %1 or already stopped")
                         .arg(attempt.serverId));
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("ClientConnectionManager: Error stopping tunnel for %1: %2")
                       .arg(attempt.serverId, e.what()));
    }
}

void ClientConnectionManager::releaseTimers(ConnectionAttempt& attempt) {
    timers.retire(attempt.natResponseTimer);
    timers.retire(attempt.phaseTimer);
    // Cleared so that restartPhaseTimer sees null and doesn't start a retired timer.
    attempt.natResponseTimer = nullptr;
    attempt.phaseTimer = nullptr;
}

// Gives back what the attempt holds but leaves its state and list entry to the caller. Pass false
// for stopTunnel when a stop has already been requested.
void ClientConnectionManager::releaseAttemptResources(ConnectionAttempt& attempt, bool stopTunnel) {
    releaseNatTraversalHold(attempt);
    if (stopTunnel) cleanupAttemptTunnel(attempt);
    releaseTimers(attempt);
    rxPolls.erase(attempt.serverId);
}

// Ends the NAT phase early. Keep-alives and traversal state are dealt with before the ladder moves
// on; with stopTunnel the next phase also waits for the tunnel to go down, otherwise it begins
// within this call.
void ClientConnectionManager::abandonNatTraversal(ConnectionAttempt& attempt, bool stopTunnel) {
    if (INatTraversalControl* nat = host.natTraversal()) {
        nat->stopUdpKeepAlive();
        nat->cleanupAfterNatTraversal(false, false);
    }
    if (stopTunnel)
        stopTunnelThenProgress(attempt);
    else
        progressToNextPhase(attempt);
}

// Works on an attempt that is still trying. A connected one is not active any more and needs
// disconnectFromServer.
void ClientConnectionManager::cancelConnection(const QString& serverId) {
    logInfo(QStringLiteral("ClientConnectionManager: Cancelling connection to %1").arg(serverId));
    if (ConnectionAttempt* attempt = findActive(serverId)) failConnection(*attempt, "Connection cancelled by user");
}

void ClientConnectionManager::cancelAllConnections(const QString& reason) {
    if (attempts.empty()) return;
    logInfo(QStringLiteral("ClientConnectionManager: Cancelling all connections (%1 active) - %2")
                .arg(attempts.size())
                .arg(reason.isEmpty() ? QStringLiteral("no reason provided") : reason));
    // The ids are copied first because ending a connection removes entries from attempts, which
    // would break a loop over the list itself. Connected servers are noted separately since
    // cancelConnection passes over them.
    QStringList all;
    QStringList connected;
    for (const auto& attempt : attempts) {
        all << attempt->serverId;
        if (attempt->state == ConnectionState::Connected) connected << attempt->serverId;
    }
    for (const QString& id : all) cancelConnection(id);
    for (const QString& id : connected) disconnectFromServer(id);
}

void ClientConnectionManager::disconnectFromServer(const QString& serverId) {
    endConnection(serverId, QStringLiteral("Disconnected by user"), true);
}

void ClientConnectionManager::disconnectAutomatically(const QString& serverId, const QString& reason) {
    endConnection(serverId, reason, false);
}

// Ends a connection in whatever state it is. A connected one has its session statistics closed and
// its tunnel stopped with them; any other attempt just has its resources and tunnel released. Both
// end Idle, off the list and with a completion signal. userInitiated goes to the session
// statistics alone.
void ClientConnectionManager::endConnection(const QString& serverId, const QString& message, bool userInitiated) {
    logInfo(QStringLiteral("ClientConnectionManager: Disconnecting from server %1").arg(serverId));
    ConnectionAttempt* attempt = findAttempt(serverId);
    if (!attempt) {
        logWarning(
            QStringLiteral("ClientConnectionManager: No connection attempt found for server %1, checking active tunnel")
                .arg(serverId));
        // Without an attempt, the tunnel the host names as active is stopped, and the signal
        // carries the id the caller asked for. If no tunnel is active, no signal is sent.
        const QString active = host.activeServerId();
        if (active.isEmpty()) {
            logWarning("ClientConnectionManager: No active client tunnel found to disconnect");
            return;
        }
        logInfo(QStringLiteral("ClientConnectionManager: Found active client tunnel %1, stopping it").arg(active));
        if (host.stopClientTunnel(active))
            emit connectionCompleted(serverId, false, message, ConnectionPhase::Idle);
        else
            logError(QStringLiteral("ClientConnectionManager: Failed to stop active client tunnel %1").arg(active));
        return;
    }
    bool stopped = false;
    if (attempt->state == ConnectionState::Connected) {
        // The statistics are finalized before the stop is requested, as arguments are evaluated
        // ahead of the call. A true result means the stop is under way, so the release below must
        // not ask for another.
        stopped = stopTunnelThenReport(attempt->serverId, finalizeSessionStats(*attempt, userInitiated), {});
    }
    releaseAttemptResources(*attempt, !stopped);
    setState(*attempt, ConnectionState::Idle);
    // Copied because removeAttempts destroys the attempt that owns this string, and the signal
    // after it still needs the id.
    const QString key = attempt->serverId;
    removeAttempts(key);
    emit connectionCompleted(key, false, message, ConnectionPhase::Idle);
}
