/*
 * Answers questions about WireGuard tunnels: traffic, last handshake, listen port, health data,
 * and the configurations and QR codes made for a server's clients. Live reads go through the
 * wrapper on a background thread, and a successful one is put into configManager before its answer
 * is handed on. The traffic figures of lastReadTraffic and the runtime export come from that
 * stored record, so they are as old as the last successful read. Most failures reach the caller as
 * an empty or zero result, and a pending answer may never come once the application shuts down.
 */
#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <stdexcept>

#include "ClientConfigQrCode.h"
#include "GeneratedClientConfig.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "RuntimeConfigExport.h"
#include "ServerEndpointKeeper.h"
#include "Utils/BlockingWork.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"

using namespace MainAppLog;

namespace {

// Server and device ids are compared trimmed, without braces or line breaks, in lower case.
QString normalizedId(const QString& id) {
    // For example, " {AB-12}\r\n" is trimmed to "{AB-12}" and ends as "ab-12".
    QString result = id.trimmed();
    result.remove('{').remove('}').remove('\r').remove('\n');
    return result.toLower();
}

// A peer without a counter adds nothing: 100, no value and 50 give 150, and a tunnel without peers
// gives 0.
std::uint64_t sumRx(const ConfigTypes::TunnelConfig& config) {
    std::uint64_t total = 0;
    for (const auto& peer : config.peers) total += peer.rxBytes.value_or(0);
    return total;
}

std::uint64_t sumTx(const ConfigTypes::TunnelConfig& config) {
    std::uint64_t total = 0;
    for (const auto& peer : config.peers) total += peer.txBytes.value_or(0);
    return total;
}

}  // namespace

// The counter hands back a summary only now and then, and just that is logged, not each request.
// fromTimer keeps the polls of readActiveTunnelAsync apart from reads somebody asked for.
void MainApp::recordGetConfigurationRequest(bool fromTimer) {
    if (const auto summary = runtimeConfigRequests.record(fromTimer)) info(*summary);
}

// Finds an entry only if the map's keys were normalized the same way as the id here. An unknown
// server gives nullopt and adds no entry.
std::optional<std::string> MainApp::clientTunnelIdFor(const QString& serverId) const {
    const auto found = clientTunnels.find(normalizedId(serverId));
    if (found == clientTunnels.end()) return std::nullopt;
    return found->second.toStdString();
}

// A refused read and a thrown one both end as nullopt, but only the exception is logged here. The
// wrapper is used unchecked, so callers test it first.
std::optional<ConfigTypes::TunnelConfig> MainApp::readRunningConfiguration(const std::string& tunnelId) const {
    try {
        ConfigTypes::TunnelConfig running;
        if (wireGuardWrapper->getRunningConfiguration(tunnelId, running)) return running;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Failed to read tunnel %1: %2").arg(text(tunnelId), exception.what()));
    }
    return std::nullopt;
}

// The two steps share one heap record: the background step fills it and the follow-up reads it.
// The record is noted before done runs, so a callback that looks into the store finds the new
// values. A failed read still calls done, with an empty record, and leaves the stored one as it
// was.
void MainApp::readRunningConfigurationAsync(const std::string& tunnelId, RunningConfigurationRead done) {
    auto record = std::make_shared<std::optional<ConfigTypes::TunnelConfig>>();
    runInBackground([this, tunnelId, record] { *record = readRunningConfiguration(tunnelId); },
                    [this, tunnelId, record, done] {
                        if (*record) noteRunningConfiguration(tunnelId, **record);
                        done(*record);
                    });
}

// Stores a reading of any tunnel, but shows it to the endpoint keeper only if that tunnel is still
// the active server tunnel. The check matters because a read can answer after the active tunnel
// has changed.
void MainApp::noteRunningConfiguration(const std::string& tunnelId, const ConfigTypes::TunnelConfig& record) {
    configManager->setRuntimeConfig(tunnelId, record);
    // WireGuard follows a client that moves; the record keeps up, so that a start after a kill finds it too.
    if (serverEndpointKeeper && operationMode == "server" && tunnelActive && tunnelId == activeTunnelId)
        serverEndpointKeeper->observe(tunnelId, record);
}

void MainApp::storeServerClientEndpoints(const std::string& tunnelId,
                                         const std::map<ConfigTypes::KeyBytes, std::string>& endpoints) {
    // The result has three cases: no value means storing failed, zero passes without a log line,
    // and a positive count is logged.
    const auto kept = configManager->keepPeerEndpoints(tunnelId, endpoints);
    if (!kept) {
        warning(QStringLiteral("MainApp: Could not store the client endpoints of server tunnel %1 for the next start")
                    .arg(text(tunnelId)));
    } else if (*kept > 0) {
        info(QStringLiteral("MainApp: Stored the endpoints of %1 client(s) of server tunnel %2 for the next start")
                 .arg(*kept)
                 .arg(text(tunnelId)));
    }
}

// Tells "unknown" from "never": nullopt means there is no tunnel or no reading, while 0 means the
// tunnel was read but no peer reports a handshake. Otherwise the newest time wins, so peers at
// 1000, none and 1060 give 1060. When the first check fails, done runs before this method returns.
void MainApp::readClientTunnelLastHandshake(const QString& serverId,
                                            std::function<void(std::optional<std::int64_t>)> done) {
    const auto tunnelId = clientTunnelIdFor(serverId);
    if (!tunnelId || !wireGuardWrapper || !configManager || isTunnelBeingStopped()) return done(std::nullopt);
    readRunningConfigurationAsync(*tunnelId, [done](const std::optional<ConfigTypes::TunnelConfig>& record) {
        if (!record) return done(std::nullopt);
        std::int64_t latest = 0;
        for (const auto& peer : record->peers)
            if (peer.lastHandshakeTimeSec)
                latest = std::max(latest, static_cast<std::int64_t>(*peer.lastHandshakeTimeSec));
        done(latest);
    });
}

// Gives an empty record without touching the wrapper when no tunnel is active or it is being
// stopped. An empty requester only leaves out the log line; the read takes place all the same.
void MainApp::readActiveTunnelRuntimeConfig(const QString& requester, RunningConfigurationRead done) {
    if (!wireGuardWrapper || activeTunnelId.empty() || isTunnelBeingStopped()) return done(std::nullopt);
    if (!requester.isEmpty()) debug(QStringLiteral("[MainApp] GET_CONFIGURATION requested by: %1").arg(requester));
    readRunningConfigurationAsync(activeTunnelId, [this, done](const std::optional<ConfigTypes::TunnelConfig>& record) {
        // Only a read that brought a record counts as a request.
        if (record) recordGetConfigurationRequest(false);
        done(record);
    });
}

// A missing record and a port of 0 or less both mean "no port known", so callers never have to
// treat 0 as a port.
std::optional<int> MainApp::listenPortOf(const std::optional<ConfigTypes::TunnelConfig>& record) {
    const int port = record ? record->interface.listenPort : 0;
    return port > 0 ? std::optional<int>(port) : std::nullopt;
}

void MainApp::activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) {
    readActiveTunnelRuntimeConfig(
        requester, [done](const std::optional<ConfigTypes::TunnelConfig>& record) { done(listenPortOf(record)); });
}

// Reads the active tunnel for the periodic statistics in one background task: first the running
// configuration, then, if wanted, the health check data. Each part may fail without losing the
// other. done gets a reading in both cases, except during shutdown, when it is not called.
void MainApp::readActiveTunnelAsync(std::function<void(IRuntimeStatsSource::TunnelReading)> done,
                                    bool withHealthCheckData) {
    if (!wireGuardWrapper || activeTunnelId.empty() || isTunnelBeingStopped()) {
        IRuntimeStatsSource::TunnelReading noTunnel;
        noTunnel.healthCheckData = WireGuard::WireGuardWrapperBase::kEmptyHealthCheckData;
        return done(noTunnel);
    }
    // The task works on its own copy of the id, since activeTunnelId may change while it runs. The
    // same copy later tells noteRunningConfiguration which tunnel the record belongs to.
    const std::string tunnelId = activeTunnelId;
    const QPointer<MainApp> self(this);
    // The wrapper outlives every tracked task and locks for itself.
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, wrapper, tunnelId, done, withHealthCheckData] {
        if (!self || self->shuttingDown) return;
        IRuntimeStatsSource::TunnelReading reading;
        reading.healthCheckData = WireGuard::WireGuardWrapperBase::kEmptyHealthCheckData;
        try {
            ConfigTypes::TunnelConfig record;
            const QDateTime asked = QDateTime::currentDateTime();
            if (wrapper->getRunningConfiguration(tunnelId, record)) reading.runtime = std::move(record);
            // The reading is dated to the middle of the call, the best guess for when the counters
            // were taken: asked at 0 ms and answered at 200 ms, it is dated 100 ms. After an
            // exception the time stays unset.
            reading.runtimeReadAt = asked.addMSecs(asked.msecsTo(QDateTime::currentDateTime()) / 2);
        } catch (const std::exception& exception) {
            error(QStringLiteral("MainApp: Failed to read the active tunnel: %1").arg(exception.what()));
        }
        // A try block of its own: if the health check throws, the configuration already read is
        // kept and the health data stays at its empty value.
        if (withHealthCheckData) {
            try {
                reading.healthCheckData = wrapper->getHealthCheckData(tunnelId);
            } catch (const std::exception& exception) {
                error(QStringLiteral("MainApp: Failed to get health check data: %1").arg(exception.what()));
            }
        }
        // Marks that a tunnel was there but could not be read. The early return for "no tunnel"
        // leaves this flag alone, so the receiver can tell the two apart.
        reading.tunnelUnread = !reading.runtime;
        // Members of MainApp are changed only after the queued hop back to its own thread.
        // Shutdown is tested again there, because it may have begun while the call was waiting.
        QMetaObject::invokeMethod(
            self,
            [self, tunnelId, reading, done] {
                if (!self || self->shuttingDown) return;
                if (reading.runtime) {
                    self->noteRunningConfiguration(tunnelId, *reading.runtime);
                    self->recordGetConfigurationRequest(true);
                }
                done(reading);
            },
            Qt::QueuedConnection);
    }));
}

// Runs on pool threads too: it touches only the wrapper and the store, which lock for themselves.
std::uint64_t MainApp::rxBytesOfTunnel(const std::string& tunnelId) {
    // Returns 0 both for a failed read and for a tunnel that received nothing, so callers cannot
    // tell the two apart by the value.
    if (!wireGuardWrapper || !configManager) {
        error("MainApp: ConfigManager not available for rx bytes query");
        return 0;
    }
    // Only a live reading counts: the stored one may be the tunnel's previous session, whose bytes would make a
    // connection that received nothing look established.
    ConfigTypes::TunnelConfig record;
    if (!wireGuardWrapper->getRunningConfiguration(tunnelId, record)) {
        debug(QStringLiteral("MainApp: Failed to refresh runtime stats for tunnel %1: %2")
                  .arg(text(tunnelId), text(wireGuardWrapper->getLastError())));
        return 0;
    }
    // Writes straight to the store instead of calling noteRunningConfiguration, which also reads
    // the mode, the active tunnel id and the endpoint keeper; a pool thread has to leave those
    // alone.
    configManager->setRuntimeConfig(tunnelId, record);
    debug(QStringLiteral("MainApp: Tunnel %1 has %2 peers").arg(text(tunnelId)).arg(record.peers.size()));
    for (std::size_t index = 0; index < record.peers.size(); ++index) {
        const auto& peer = record.peers[index];
        // Only the first eight characters of the public key are logged, enough to tell peers
        // apart.
        debug(QStringLiteral("MainApp: Peer %1 (key: %2, endpoint: %3): RX=%4 bytes, TX=%5 bytes")
                  .arg(index)
                  .arg(text(peer.getPublicKeyBase64().substr(0, 8)) + "...")
                  .arg(peer.endpoint ? text(*peer.endpoint) : QStringLiteral("none"))
                  .arg(peer.rxBytes.value_or(0))
                  .arg(peer.txBytes.value_or(0)));
    }
    const std::uint64_t rx = sumRx(record);
    debug(QStringLiteral("MainApp: Tunnel %1 totals: RX=%2 bytes, TX=%3 bytes (sum of %4 peers)")
              .arg(text(tunnelId))
              .arg(rx)
              .arg(sumTx(record))
              .arg(record.peers.size()));
    return rx;
}

void MainApp::getTunnelRxBytesAsync(const QString& serverId) {
    // The client tunnel map belongs to the GUI thread: the tunnel is resolved here, before the task starts.
    const auto tunnelId = clientTunnelIdFor(serverId);
    const QPointer<MainApp> self(this);
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, serverId, tunnelId] {
        if (!self || self->shuttingDown) return;
        std::uint64_t rx = 0;
        // Without a tunnel rx stays 0 and the signal is still emitted, so a listener is not left
        // waiting. The signal carries serverId exactly as the caller gave it, not the normalized
        // form.
        if (tunnelId)
            rx = self->rxBytesOfTunnel(*tunnelId);
        else
            debug(QStringLiteral("MainApp: No client tunnel found for server %1").arg(serverId));
        QMetaObject::invokeMethod(
            self,
            [self, serverId, rx] {
                if (self && !self->shuttingDown) emit self->tunnelRxBytesReady(serverId, rx);
            },
            Qt::QueuedConnection);
    }));
}

// Takes the figures from the stored record and never asks the tunnel, so it returns at once. An
// unknown server or a missing record gives an empty Traffic.
ISessionCounters::Traffic MainApp::lastReadTraffic(const QString& serverId) const {
    const auto tunnelId = clientTunnelIdFor(serverId);
    if (!tunnelId || !configManager) return {};
    const auto record = configManager->getRuntimeConfig(*tunnelId);
    if (!record) return {};
    // Sent bytes come first, received second. Both sums have the same type, so swapping them would
    // compile without complaint.
    return {sumTx(*record), sumRx(*record)};
}

QString MainApp::exportRuntimeConfig() {
    // In server mode the record is looked up by the active tunnel's id, otherwise by the connected
    // server's id. If there is no id or no record, the export is still written, with an empty
    // runtime part.
    const std::string tunnelId = operationMode == "server" ? activeTunnelId : activeServerId.toStdString();
    std::optional<ConfigTypes::TunnelConfig> runtime;
    if (!tunnelId.empty() && configManager) runtime = configManager->getRuntimeConfig(tunnelId);
    return RuntimeConfigExport::format(operationMode, tunnelId, runtime, std::chrono::system_clock::now());
}

// Needs only an active tunnel id, not a running tunnel: createTunnel sets the id before activation
// ends, so this can already answer then. The index is passed on unchecked here.
ConfigTypes::ClientConfig MainApp::getGeneratedClientConfig(std::size_t index) {
    if (activeTunnelId.empty()) throw std::runtime_error("No active tunnel to retrieve server configuration.");
    return generateClientConfig(configManager->getServerConfig(activeTunnelId), index, knownPublicIp);
}

std::vector<ConfigTypes::ClientConfig> MainApp::getGeneratedClientConfigs() {
    // A tunnel that is not up gives an empty list, whereas one marked active without an id throws.
    // All configurations are built from one copy of the server's, so they agree with each other.
    if (!tunnelActive) return {};
    if (activeTunnelId.empty()) throw std::runtime_error("No active tunnel to retrieve server configuration.");
    const auto server = configManager->getServerConfig(activeTunnelId);
    std::vector<ConfigTypes::ClientConfig> configs;
    for (std::size_t index = 0; index < server.peers.size(); ++index)
        configs.push_back(generateClientConfig(server, index, knownPublicIp));
    return configs;
}

// The image carries the client's private key: it is returned to the caller only, never logged.
QString MainApp::generateQRCode(std::size_t index) {
    try {
        const auto configs = getGeneratedClientConfigs();
        // With two clients, index 2 is refused. While the tunnel is down the list is empty, so
        // index 0 is refused too; the catch below turns that into a logged error and an empty
        // string.
        if (index >= configs.size()) throw std::out_of_range("Invalid client index.");
        const QByteArray png = ClientConfigQrCode::renderPng(configs[index].toCompactConfString());
        if (png.isEmpty()) {
            error("Failed to generate QR code.");
            return {};
        }
        return QString::fromLatin1(png.toBase64());
    } catch (const std::exception& exception) {
        error(QStringLiteral("Error generating QR code: %1").arg(exception.what()));
        return {};
    }
}

// Counts from the next generated configuration on; those already handed out keep the address they
// were built with.
void MainApp::setKnownPublicIp(const std::string& address) { knownPublicIp = address; }

bool MainApp::hasClientConfigForServer(const QString& serverId) const {
    return configManager && configManager->hasClientConfig(normalizedId(serverId).toStdString());
}

// Reads and clears the flag in one step, so of several callers only one sees it set.
bool MainApp::takeHelperInitializationInProgress() { return helperInitializationInProgress.exchange(false); }
