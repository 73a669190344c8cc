// While this device is connected to one of the user's servers: the latency of the core's health checks, the
// tunnel addresses, and once a second the duration, byte totals, endpoint, rates with their history and the
// age of the last handshake, shown in the connection views.
#include <QTimer>
#include <QUuid>
#include <algorithm>

#include "Connection/TunnelServerAddress.h"
#include "MainApp.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/UIController.h"
#include "Utils/Logger.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace {

// Server ids arrive with and without braces.
bool sameServer(const QString& first, const QString& second) {
    const QUuid a(first);
    const QUuid b(second);
    return !a.isNull() && !b.isNull() ? a == b : first == second;
}

}  // namespace

ServerDetailsScreen* UIController::embeddedConnectionView() const {
    return deviceListScreen && serverDetailsPanel && deviceListScreen->connectionCard() == serverDetailsPanel
               ? serverDetailsPanel
               : nullptr;
}

QList<ServerDetailsScreen*> UIController::connectionViews() const {
    QList<ServerDetailsScreen*> views;
    if (serverDetailsScreen && serverDetailsScreen->isVisible()) views << serverDetailsScreen;
    if (ServerDetailsScreen* panel = embeddedConnectionView()) views << panel;
    return views;
}

// The stand-alone page even while it is hidden, so it is up to date when the user opens it.
QList<ServerDetailsScreen*> UIController::allConnectionViews() const {
    QList<ServerDetailsScreen*> views;
    if (serverDetailsScreen) views << serverDetailsScreen;
    if (ServerDetailsScreen* panel = embeddedConnectionView()) views << panel;
    return views;
}

// An attempt the application core started itself, after a server took this device, came through no Connect
// press that named its server to the views.
void UIController::showAttemptServer(const QString& serverId) {
    const QString id = normalizedServerId(serverId);
    if (normalizedServerId(currentServer) == id) return;
    const auto listed = std::find_if(servers.begin(), servers.end(),
                                     [&](const Server& server) { return normalizedServerId(server) == id; });
    if (listed == servers.end()) return;
    currentServer = *listed;
    for (ServerDetailsScreen* view : allConnectionViews()) view->setServer(currentServer);
}

void UIController::startUdpHealthChecks() { latencyServerId = connectedServerId; }

// Results of checks that ran for an earlier connection no longer reach the views.
void UIController::stopUdpHealthChecks() { latencyServerId.clear(); }

bool UIController::checksConnectedServer() const {
    return mainApp && !latencyServerId.isEmpty() &&
           sameServer(mainApp->getClientHealthChecks()->serverId(), latencyServerId);
}

void UIController::onHealthCheckLatency(int latencyMs) {
    if (!checksConnectedServer()) return;
    for (ServerDetailsScreen* view : connectionViews()) view->setLatency(latencyMs);
}

// No latency is shown that no check measured.
void UIController::onHealthCheckMissed() {
    if (!checksConnectedServer()) return;
    for (ServerDetailsScreen* view : connectionViews()) view->setLatency(0);
}

void UIController::stopConnectionMonitoring() {
    connectionTimer->stop();
    stopUdpHealthChecks();
    rateSampler.reset();
}

void UIController::resetConnectionTracking() {
    connectedServerId.clear();
    rateSampler.reset();
    Logger::debug(QStringLiteral("UIController: Reset connection tracking variables"), QString(), 0);
}

std::optional<ConfigTypes::TunnelConfig> UIController::activeClientTunnelConfig() const {
    if (!mainApp || mainApp->getActiveServerId().isEmpty() || !mainApp->getConfigManager()) return std::nullopt;
    const std::string id = mainApp->getActiveServerId().toStdString();
    try {
        if (!mainApp->getConfigManager()->hasClientConfig(id)) return std::nullopt;
        return mainApp->getConfigManager()->getClientConfig(id);
    } catch (const std::exception& exception) {
        Logger::error(QStringLiteral("Failed to get tunnel configuration: %1").arg(exception.what()), QString(), 0);
        return std::nullopt;
    }
}

QString UIController::clientTunnelIp() const {
    const auto config = activeClientTunnelConfig();
    if (!config) return {};
    const QString address = QString::fromStdString(config->interface.address);
    const qsizetype slash = address.indexOf('/');
    return slash > 0 ? address.left(slash) : address;
}

QString UIController::calculateTunnelServerIp() const {
    const auto config = activeClientTunnelConfig();
    return config ? tunnelServerAddress(*config) : QString();
}

void UIController::refreshTunnelAddresses() {
    // The delayed refresh of an attempt that has since ended must not show another tunnel's addresses.
    if (!mainApp || connectedServerId.isEmpty() || !sameServer(mainApp->getActiveServerId(), connectedServerId)) return;
    const QString own = clientTunnelIp();
    if (own.isEmpty()) return;
    const QString server = calculateTunnelServerIp();
    for (ServerDetailsScreen* view : allConnectionViews()) view->setTunnelAddresses(own, server);
}

void UIController::startConnectionClock() {
    connectionStartTime = QDateTime::currentDateTime();
    ++connectionSerial;
}

void UIController::updateConnectionTimer() {
    for (ServerDetailsScreen* view : allConnectionViews()) {
        if (view->connectionState() == ServerDetailsScreen::Failed) {
            connectionTimer->stop();
            return;
        }
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString duration = ConnectionFigures::durationText(std::max<qint64>(connectionStartTime.secsTo(now), 0));
    for (ServerDetailsScreen* view : connectionViews()) view->setConnectionDuration(duration);
    if (!mainApp || allConnectionViews().isEmpty() || mainApp->getActiveServerId().isEmpty()) return;

    if (counterReadInFlight) return;
    counterReadInFlight = true;
    const CounterRead read{mainApp->getActiveServerId(), connectionSerial};
    const QPointer<UIController> self(this);
    mainApp->readActiveTunnelAsync(
        [self, read](const IRuntimeStatsSource::TunnelReading& reading) {
            if (!self) return;
            self->counterReadInFlight = false;
            self->showCounterReading(read, reading);
        },
        false);
}

void UIController::showCounterReading(const CounterRead& read, const IRuntimeStatsSource::TunnelReading& reading) {
    const std::optional<ConfigTypes::TunnelConfig>& runtime = reading.runtime;
    // The connection it was asked for has ended, or another one began, while the helper answered.
    if (!mainApp || !connectionTimer->isActive() || connectionSerial != read.connection ||
        !sameServer(mainApp->getActiveServerId(), read.serverId))
        return;
    if (!runtime) {
        // No reading (another helper call held the tunnel, or the helper did not answer): the figures stand.
        Logger::debug(
            QStringLiteral("Could not get runtime config - this should now work after the activeTunnelId fix"),
            QString(), 0);
        return;
    }
    if (runtime->peers.empty()) {
        Logger::debug(QStringLiteral("No peers found in runtime config"), QString(), 0);
        return;
    }
    const ConfigTypes::PeerConfig& peer = runtime->peers.front();
    if (peer.endpoint && !peer.endpoint->empty()) {
        for (ServerDetailsScreen* view : allConnectionViews())
            view->setConnectionAddress(QString::fromStdString(*peer.endpoint));
    }
    if (peer.rxBytes && peer.txBytes) {
        for (ServerDetailsScreen* view : allConnectionViews()) view->setTransferTotals(*peer.rxBytes, *peer.txBytes);
        const QString connection = read.serverId + QLatin1Char('/') +
                                   QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(peer.publicKey.data()),
                                                                  static_cast<qsizetype>(peer.publicKey.size()))
                                                           .toHex());
        const bool baseline = !rateSampler.hasBaseline();
        if (baseline) Logger::debug(QStringLiteral("UIController: Initializing rate calculation baseline"), QString(), 0);
        // Dated where the helper read them: a loaded GUI thread takes the answer late, which must not show as a
        // burst of traffic.
        if (const auto rates = rateSampler.add(connection, reading.runtimeReadAt, *peer.rxBytes, *peer.txBytes)) {
            for (ServerDetailsScreen* view : connectionViews()) {
                if (!baseline) view->setStatsHistory(rateSampler.history());
                view->setTransferRates(rates->rxBytesPerSecond, rates->txBytesPerSecond);
            }
        }
    } else {
        Logger::debug(QStringLiteral("RX/TX bytes not available in runtime config"), QString(), 0);
        Logger::debug(QStringLiteral("UIController: RX/TX bytes not available for rate calculation"), QString(), 0);
    }
    std::optional<qint64> handshake;
    if (peer.lastHandshakeTimeSec)
        handshake = static_cast<qint64>(*peer.lastHandshakeTimeSec);
    else
        Logger::debug(QStringLiteral("Last handshake time not available in runtime config"), QString(), 0);
    const QString lastActive = ConnectionFigures::lastActiveText(handshake, QDateTime::currentDateTime());
    for (ServerDetailsScreen* view : allConnectionViews()) view->setLastActive(lastActive);
}
