#pragma once

#include <QJsonObject>
#include <QtGlobal>
#include <vector>

// What one running session measured: traffic since it began, the health checks' latencies, and how often the
// link went bad and came back.
struct SessionStats {
    static constexpr std::size_t kMaxLatencySamples = 1000;

    quint64 initialTxBytes = 0;
    quint64 initialRxBytes = 0;
    std::vector<double> latencySamples;
    bool healthy = true;
    int degradationCount = 0;
    int recoveryCount = 0;

    // Keeps the newest kMaxLatencySamples.
    void addLatencySample(double latencyMs);
    // A run of failures counts once; a recovery counts only after a degradation.
    void recordDegradation();
    void recordRecovery();
    // The session's report; byte counts below the starting counters (a recreated tunnel) are 0.
    QJsonObject toJson(quint64 currentTx, quint64 currentRx) const;
};
