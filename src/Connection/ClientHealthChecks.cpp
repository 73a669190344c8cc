/*
 * Runs periodic UDP probes against one server and passes each outcome on as a signal and to an
 * optional handler. Results start on the probe client's worker thread, are queued to this object's
 * thread, and count only if their generation is still the current one.
 */
#include "Connection/ClientHealthChecks.h"

#include <QMetaObject>

#include "Connection/UdpHealthCheckClient.h"
#include "Utils/SourceLog.h"

ClientHealthChecks::ClientHealthChecks(int port, QObject* parent) : QObject(parent), port(port) {}

// No signal from here: whoever listens may be half gone already.
ClientHealthChecks::~ClientHealthChecks() { stopClient(); }

void ClientHealthChecks::setResultHandler(ResultHandler resultHandler) { handler = std::move(resultHandler); }

// Replacing a running client emits no stopped(), as stopClient() is called directly. The
// generation moves twice: from 0, stopClient() makes it 1 and the increment below 2, so the new
// callbacks carry 2 and a result queued under an older number is ignored.
void ClientHealthChecks::start(const QString& serverId, const QString& host, int intervalMs) {
    stopClient();
    client = std::make_unique<UdpHealthCheckClient>(host.toStdString(), port);
    checkedServerId = serverId;
    const quint64 generation = ++healthCheckGeneration;
    logInfo(QStringLiteral("ClientHealthChecks: Probing %1 at %2:%3 every %4 ms")
                .arg(serverId, host)
                .arg(port)
                .arg(intervalMs));
    // The callbacks run on the client's worker thread and only post to this object's thread; the worker is
    // joined before this object goes, and Qt drops what is still queued for it then.
    client->start(
        intervalMs,
        [this, generation](int latencyMs) {
            QMetaObject::invokeMethod(
                this, [this, generation, latencyMs] { onHealthCheckSucceeded(generation, latencyMs); },
                Qt::QueuedConnection);
        },
        [this, generation](const std::string& error) {
            QMetaObject::invokeMethod(
                this,
                [this, generation, text = QString::fromStdString(error)] { onHealthCheckFailed(generation, text); },
                Qt::QueuedConnection);
        });
}

void ClientHealthChecks::stop() {
    if (stopClient()) emit stopped();
}

// The generation advances even when no client runs. It moves before the client stops, so results
// posted while the worker winds down are already stale when they are delivered.
bool ClientHealthChecks::stopClient() {
    ++healthCheckGeneration;
    if (!client) return false;
    client->stop();
    client.reset();
    checkedServerId.clear();
    return true;
}

// Ids are compared without regard to case; a request for another server leaves the current checks
// running.
void ClientHealthChecks::stopFor(const QString& serverId) {
    if (client && checkedServerId.compare(serverId, Qt::CaseInsensitive) == 0) stop();
}

void ClientHealthChecks::onHealthCheckSucceeded(quint64 generation, int latencyMs) {
    if (generation != healthCheckGeneration) return;
    emit latencyMeasured(latencyMs);
    if (handler) handler(true, latencyMs);
}

void ClientHealthChecks::onHealthCheckFailed(quint64 generation, const QString& error) {
    if (generation != healthCheckGeneration) return;
    logWarning(QStringLiteral("UDP health check error: %1").arg(error));
    emit checkMissed();
    // The latency of 0 is a filler that goes with false, not a measurement.
    if (handler) handler(false, 0);
}
