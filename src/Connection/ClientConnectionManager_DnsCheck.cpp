/*
 * Sends one DNS lookup some time after a connection has come up and hands its outcome to
 * analytics. scheduleDnsCheck copies the ids and the phase number into a timer, runDnsCheck starts
 * the lookup with a time limit, and onDnsCheckFinished reports it. Checks in flight live in
 * dnsChecks under a counter id, so the limit and the completion look their check up again and do
 * nothing once it is gone.
 */
#include <QMetaObject>
#include <QUuid>

#include "Connection/ClientConnectionManager.h"
#include "Connection/ISessionServices.h"
#include "Utils/SourceLog.h"

void ClientConnectionManager::setDnsCheck(std::shared_ptr<IDnsCheckResolver> resolver, const QString& serviceDomain) {
    dnsResolver = std::move(resolver);
    dnsCheckDomain = serviceDomain;
}

int ClientConnectionManager::analyticsPhase(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::DirectIP:
            return 1;
        case ConnectionPhase::NATTraversal:
            return 2;
        case ConnectionPhase::ProxyFallback:
            return 3;
        default:
            return 0;
    }
}

bool ClientConnectionManager::isSessionStillCurrent(const QString& serverId, const QString& connectionId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt && attempt->state == ConnectionState::Connected && attempt->connectionId == connectionId;
}

void ClientConnectionManager::scheduleDnsCheck(const ConnectionAttempt& attempt) {
    // Copied out, because the attempt may be removed before the timer fires.
    const QString serverId = attempt.serverId;
    const QString connectionId = attempt.connectionId;
    const int phase = analyticsPhase(attempt.phase);
    timers.singleShot(kDnsCheckDelayMs,
                      [this, serverId, connectionId, phase] { runDnsCheck(serverId, connectionId, phase); });
}

void ClientConnectionManager::runDnsCheck(const QString& serverId, const QString& connectionId, int phase) {
    if (!isSessionStillCurrent(serverId, connectionId)) return;
    if (!dnsResolver || !analytics || dnsCheckDomain.isEmpty()) {
        logDebug("ClientConnectionManager: No DNS check domain or analytics; post-connect DNS check skipped");
        return;
    }
    // A fresh name each time, so that no cache between here and the service's name servers answers it.
    const QString name =
        QStringLiteral("pdc-%1.%2").arg(QUuid::createUuid().toString(QUuid::Id128).left(16), dnsCheckDomain);
    const quint64 checkId = ++dnsCheckCounter;
    DnsCheck& check = dnsChecks[checkId];
    check.serverId = serverId;
    check.connectionId = connectionId;
    check.analyticsPhase = phase;
    // The limit does not report by itself: it marks the check, then aborts the lookup, whose
    // callback does the rest. The mark must come first, since that callback can run inside
    // abort().
    check.limit = timers.create([this, checkId] {
        const auto found = dnsChecks.find(checkId);
        if (found == dnsChecks.end()) return;
        found->second.timedOut = true;
        if (found->second.lookup) found->second.lookup->abort();
    });
    check.startedAtMs = timers.nowMs();
    check.limit->start(kDnsCheckTimeoutMs);
    auto lookup =
        dnsResolver->lookupA(name, [this, checkId](const QString& result) { onDnsCheckFinished(checkId, result); });
    // The resolver may have called back within lookupA, which erases the entry and leaves the
    // reference check dangling. So the entry is searched for again, and the lookup is stored only
    // if it is still there.
    const auto found = dnsChecks.find(checkId);
    if (found != dnsChecks.end()) found->second.lookup = std::move(lookup);
}

void ClientConnectionManager::onDnsCheckFinished(quint64 checkId, const QString& word) {
    const auto found = dnsChecks.find(checkId);
    if (found == dnsChecks.end()) return;
    DnsCheck check = std::move(found->second);
    dnsChecks.erase(found);
    timers.retire(check.limit);
    // This runs from inside the lookup (its completion, or its abort): free it from the event loop.
    std::shared_ptr<IDnsCheckLookup> finished = std::move(check.lookup);
    QMetaObject::invokeMethod(
        this, [finished] {}, Qt::QueuedConnection);

    const QString result = check.timedOut ? QStringLiteral("timeout") : word;
    // "nxdomain" counts as answered: the random name need not exist, and a denial is still a reply
    // from DNS.
    const bool answered = result == "answered" || result == "nxdomain";
    const bool stillConnected = isSessionStillCurrent(check.serverId, check.connectionId);
    const qint64 lookupMs = timers.nowMs() - check.startedAtMs;
    if (analytics)
        analytics->trackConnectionDnsCheck(check.connectionId, check.analyticsPhase, answered, result, lookupMs,
                                           stillConnected);
}
