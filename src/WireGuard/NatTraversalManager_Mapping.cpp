/*
 * Tracks which external host and port the STUN servers report for the WireGuard listen port, and
 * judges from their answers how the NAT maps it. A timer tick asks the host for the listen port
 * and starts a probe through refreshServerMapping; applyServerMappingAnswers then classifies the
 * answers, stores serverMapping and runs the waiting callbacks. Two in-flight flags keep ticks and
 * probes from overlapping, and a count of empty probes makes ticks probe less often while no
 * server answers.
 */
#include <QPointer>
#include <QStringList>

#include "Utils/Logger.h"
#include "WireGuard/INatTraversalHost.h"
#include "WireGuard/NatTraversalManager.h"

namespace WireGuard {

namespace {

constexpr qint64 kFreshForMs = 90000;

// "host:port" split at the last colon (at index 1 or later), the port 1..65535 at the start of what follows.
bool parseAnswer(const std::string& answer, std::string& host, int& port) {
    const auto colon = answer.rfind(':');
    if (colon == std::string::npos || colon < 1) return false;
    long value = 0;
    std::size_t digits = 0;
    // The bound on value ends the loop before it can overflow: "h:700000" stops at 70000, which is
    // then rejected. Text after the digits is ignored, so "h:123x" gives 123, while "h:" has no
    // digit and fails.
    for (std::size_t i = colon + 1; i < answer.size() && answer[i] >= '0' && answer[i] <= '9' && value <= 65535; ++i) {
        value = value * 10 + (answer[i] - '0');
        ++digits;
    }
    if (digits == 0 || value < 1 || value > 65535) return false;
    host = answer.substr(0, colon);
    port = static_cast<int>(value);
    return true;
}

}  // namespace

// Two or more valid answers decide the behavior: "h:4000" twice is EndpointIndependent, "h:4000"
// with "h:4001" is Symmetric. A single one is Unconfirmed, unless it repeats the previous mapping
// of the same local port, whose behavior it then keeps with a new time. With no valid answer the
// previous mapping stays, old time included, so it goes on ageing; if it belongs to another local
// port, an empty one replaces it.
ServerMapping NatTraversalManager::classifyServerMapping(const std::vector<std::string>& answers,
                                                         const ServerMapping& previous, int localPort, qint64 nowMs) {
    std::vector<std::pair<std::string, int>> valid;
    for (const auto& answer : answers) {
        std::string host;
        int port = 0;
        if (parseAnswer(answer, host, port)) valid.emplace_back(host, port);
    }
    if (valid.empty()) return localPort == previous.localPort ? previous : ServerMapping{};
    ServerMapping result{valid[0].first, valid[0].second, localPort, MappingBehavior::Unconfirmed, nowMs};
    if (valid.size() >= 2) {
        bool same = true;
        for (const auto& answer : valid) same = same && answer == valid[0];
        result.behavior = same ? MappingBehavior::EndpointIndependent : MappingBehavior::Symmetric;
    } else if (previous.localPort == localPort && !previous.host.empty() && previous.externalPort > 0 &&
               previous.host == result.host && previous.externalPort == result.externalPort) {
        result.behavior = previous.behavior;
    }
    return result;
}

void NatTraversalManager::onServerMappingTimer() {
    if (!host || host->operationMode() != QLatin1String("server") || !host->isTunnelActive() ||
        host->isTunnelBeingStopped() || host->activeTunnelId().isEmpty() || probeInFlight || listenPortQueryInFlight) {
        return;
    }
    if (skipTicks > 0) {
        --skipTicks;
        return;
    }
    // After two empty probes in a row this tick still probes and the next two are skipped, if
    // kMostSkippedTicks allows that many. An answer clears the count, but ticks already set to be
    // skipped still are.
    if (emptyProbeCount > 0) skipTicks = std::min(emptyProbeCount, kMostSkippedTicks);
    listenPortQueryInFlight = true;
    // QPointer turns null if the manager is destroyed before the port arrives. A missing port
    // becomes 0, which ends the round without a probe.
    host->activeTunnelListenPort(QStringLiteral("NatTraversalManager::onServerMappingTimer"),
                                 [self = QPointer<NatTraversalManager>(this)](std::optional<int> listenPort) {
                                     if (self) self->probeServerMappingOfPort(listenPort.value_or(0));
                                 });
}

void NatTraversalManager::probeServerMappingOfPort(int listenPort) {
    listenPortQueryInFlight = false;
    if (listenPort <= 0) return;
    // A confirmed endpoint-independent mapping needs one answer to stay current; anything else needs them all.
    const bool askAllServers =
        !(listenPort == serverMapping.localPort && serverMapping.behavior == MappingBehavior::EndpointIndependent);
    refreshServerMapping(listenPort, askAllServers, {});
}

void NatTraversalManager::refreshServerMapping(int port, bool askAllServers, std::function<void()> done) {
    // Queued before the in-flight test, so a caller that comes during a probe is told when that
    // one ends, even if it asked about another port. The callback carries no result;
    // hasFreshServerMapping tells whether a port is covered.
    if (done) pendingMappingCallbacks.push_back(std::move(done));
    if (probeInFlight) return;
    if (!host || port < 1) {
        // No probe can run, but this path still calls the waiting callbacks.
        applyServerMappingAnswers(port, {});
        return;
    }
    probeInFlight = true;
    host->probeServerMappingAsync(port, askAllServers,
                                  [self = QPointer<NatTraversalManager>(this), port](std::vector<std::string> answers) {
                                      if (self) self->applyServerMappingAnswers(port, answers);
                                  });
}

void NatTraversalManager::applyServerMappingAnswers(int port, const std::vector<std::string>& answers) {
    // Cleared before the callbacks run, or a refresh made by one of them would only queue its
    // callback and return.
    probeInFlight = false;
    const ServerMapping previous = serverMapping;
    serverMapping = classifyServerMapping(answers, previous, port, clock->nowMs());
    QStringList shown;
    bool anyAnswer = false;
    for (const auto& answer : answers) {
        shown << (answer.empty() ? QStringLiteral("-") : QString::fromStdString(answer));
        anyAnswer = anyAnswer || !answer.empty();
    }
    emptyProbeCount = anyAnswer ? 0 : emptyProbeCount + 1;
    // The confirmation time is not compared, so a mere renewal is not logged.
    const bool changed = serverMapping.toText() != previous.toText() || serverMapping.behavior != previous.behavior ||
                         serverMapping.localPort != previous.localPort;
    if (anyAnswer && changed) {
        Logger::info(QStringLiteral("NAT Traversal: Server mapping on port %1 is %2, %3 (STUN answers: %4)")
                         .arg(port)
                         .arg(QString::fromStdString(serverMapping.toText()))
                         .arg(QString::fromLatin1(ServerMapping::behaviorWord(serverMapping.behavior)))
                         .arg(shown.join(QStringLiteral(", "))),
                     __FILE__, __LINE__);
    } else if (!anyAnswer && emptyProbeCount == 1 && !answers.empty()) {
        Logger::warning(
            QStringLiteral("NAT Traversal: No STUN server answered through the WireGuard socket on port %1").arg(port),
            __FILE__, __LINE__);
    }
    // Callbacks may start another probe; they run from a list of their own.
    auto callbacks = std::move(pendingMappingCallbacks);
    // A moved-from vector has no specified content; clear makes it empty before callbacks add to
    // it.
    pendingMappingCallbacks.clear();
    for (auto& callback : callbacks) callback();
}

// Both ends of the age range count: a mapping confirmed at 10000 is fresh up to 100000 and stale
// at 100001. A negative age, from a clock that went back, is not fresh. Symmetric is refused
// because such a NAT uses another port for another destination; Unconfirmed is accepted.
bool NatTraversalManager::hasFreshServerMapping(int port) const {
    const qint64 age = clock->nowMs() - serverMapping.confirmedAtMs;
    return !serverMapping.host.empty() && serverMapping.externalPort > 0 && serverMapping.localPort == port &&
           port > 0 && serverMapping.behavior != MappingBehavior::Symmetric && age >= 0 && age <= kFreshForMs;
}

void NatTraversalManager::forgetServerMapping() {
    if (!serverMapping.host.empty() && serverMapping.externalPort > 0) {
        Logger::info(QStringLiteral("NAT Traversal: Forgetting server mapping %1 after a network change")
                         .arg(QString::fromStdString(serverMapping.toText())),
                     __FILE__, __LINE__);
    }
    // Clearing the counters as well spares the next probe the ticks still to be skipped.
    serverMapping = ServerMapping{};
    emptyProbeCount = 0;
    skipTicks = 0;
}

}  // namespace WireGuard
