#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

#include "Connection/SessionStats.h"
#include "Signalling/Server.h"

class LinkTimer;

enum class ConnectionState { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };
enum class ConnectionPhase { Idle = 0, LocalNetwork = 1, DirectIP = 2, NATTraversal = 3, ProxyFallback = 4 };

// Identifies one run of one phase of an attempt; late results carry it and are dropped when it changed. The
// serial tells apart two runs that started within the same millisecond.
struct PhaseStamp {
    ConnectionPhase phase = ConnectionPhase::Idle;
    qint64 startedAtMs = 0;
    quint64 serial = 0;
    bool operator==(const PhaseStamp&) const = default;
};

// One server's connection attempt and, once connected, its running session.
struct ConnectionAttempt {
    QString serverId;
    Server server;
    bool isActive = true;
    int attemptNumber = 0;
    ConnectionState state = ConnectionState::Idle;
    ConnectionPhase phase = ConnectionPhase::Idle;
    QString message;
    int natLocalPort = 0;
    quint64 stunRequestToken = 0;
    quint64 natEndpointUpdateToken = 0;
    quint64 natTunnelStartToken = 0;
    LinkTimer* natResponseTimer = nullptr;
    // A NAT-traversal request of this attempt went out and is not answered yet.
    bool natRequestOut = false;
    LinkTimer* phaseTimer = nullptr;
    int phaseTimeoutMs = 10000;
    QStringList localCandidates;
    int localCandidateIndex = 0;
    qint64 phaseStartedAtMs = 0;
    quint64 phaseSerial = 0;
    qint64 sessionStartedAtMs = -1;
    bool sessionIsProxy = false;
    // The identifier under which analytics knows this attempt and its session.
    QString connectionId;
    // When the responsiveness check first found the server silent; -1 while handshakes are fresh.
    qint64 handshakeSuspectSinceMs = -1;
    // The responsiveness check's helper read in flight (0: none) and when it was asked: an answer that does not
    // carry this token is from an earlier session or an abandoned read, and is dropped.
    quint64 handshakeReadToken = 0;
    qint64 handshakeReadAskedAtMs = 0;
    // The session's last health-check reply (-1: none yet), and whether its server counts as failing the checks.
    qint64 lastHealthReplyAtMs = -1;
    bool failingHealthChecks = false;
    std::optional<SessionStats> sessionStats;

    PhaseStamp stamp() const { return {phase, phaseStartedAtMs, phaseSerial}; }
};
