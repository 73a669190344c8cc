#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "Connection/ILatencyProbe.h"

class UdpHealthCheckClient;

// The health checks of the server this client is connected to: one UdpHealthCheckClient at a time, whose
// results reach this object's thread as queued calls. Every start and stop advances a generation, so a
// result of a client that has since been stopped or replaced is dropped.
class ClientHealthChecks : public QObject, public ILatencyProbe {
    Q_OBJECT

public:
    static constexpr int kHealthCheckPort = 7777;
    static constexpr int kHealthCheckIntervalMs = 5000;

    explicit ClientHealthChecks(int port = kHealthCheckPort, QObject* parent = nullptr);
    ~ClientHealthChecks() override;

    void setResultHandler(ResultHandler handler) override;
    // Probes host (the server's tunnel address) for the server, replacing the checks that ran before.
    void start(const QString& serverId, const QString& host, int intervalMs = kHealthCheckIntervalMs);
    // Waits for a probe under way (at most the client's reply limit). Not from inside a client's callback.
    void stop();
    // Stops only the checks of that server.
    void stopFor(const QString& serverId);
    bool isRunning() const { return client != nullptr; }
    QString serverId() const { return checkedServerId; }

signals:
    void latencyMeasured(int latencyMs);
    // A check that got no answer: the last latency no longer says anything.
    void checkMissed();
    void stopped();

private:
    // False when no client ran.
    bool stopClient();
    void onHealthCheckSucceeded(quint64 generation, int latencyMs);
    void onHealthCheckFailed(quint64 generation, const QString& error);

    int port;
    quint64 healthCheckGeneration = 0;
    std::unique_ptr<UdpHealthCheckClient> client;
    QString checkedServerId;
    ResultHandler handler;
};
