/*
 * Turns readings of the running tunnel into figures for each device of the account. One timer asks
 * the source for a reading, and applyUpdate then rebuilds the device list, derives rates from the
 * previous list, extends the history and applies the health checks, in that order. A second timer
 * only judges how old the health checks have become. Both work on currentStats, where a device is
 * recognised again by its ID together with its public key.
 */
#include "Connection/RuntimeStatsManager.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "Connection/IHealthAnalytics.h"
#include "Connection/IRuntimeStatsSource.h"
#include "Utils/Logger.h"

namespace {

void debug(const QString& message) { Logger::debug(message, QString(), 0); }
void info(const QString& message) { Logger::info(message, QString(), 0); }
void warning(const QString& message) { Logger::warning(message, QString(), 0); }
void error(const QString& message) { Logger::error(message, QString(), 0); }

// An answer that equals this text is dropped before parsing, and the connected count then stays as
// the rebuild left it.
constexpr const char* kEmptyHealthChecks = "{\"healthChecks\":[]}";

// What carries over from one rebuild to the next: only what belongs to the same connection.
using ConnectionKey = std::pair<QString, QString>;
ConnectionKey keyOf(const ConnectionStats& device) { return {device.deviceId, device.publicKey}; }

// The result points into the vector given, so it is valid only until that vector changes; null
// means that the connection is new.
const ConnectionStats* findByKey(const std::vector<ConnectionStats>& devices, const ConnectionKey& key) {
    for (const auto& device : devices)
        if (keyOf(device) == key) return &device;
    return nullptr;
}

// units needs maxDivisions + 1 entries. 1536 becomes "1.5" with the second unit; a value too large
// for the last unit simply keeps growing there, so 2048 GB/s is not divided again.
QString scaled(double value, const char* const units[], int maxDivisions) {
    int divisions = 0;
    while (value >= 1024.0 && divisions < maxDivisions) {
        value *= 1.0 / 1024.0;
        ++divisions;
    }
    return QString::asprintf("%.1f %s", value, units[divisions]);
}

// The single host of a peer's allowed IPs ("a.b.c.d/32"): a client's address inside the server's tunnel.
QString hostAddressOf(const std::vector<std::string>& allowedIps) {
    static const std::string hostPrefix = "/32";
    for (const std::string& range : allowedIps) {
        if (range.size() > hostPrefix.size() && range.ends_with(hostPrefix))
            return QString::fromStdString(range.substr(0, range.size() - hostPrefix.size()));
    }
    return {};
}

// The signed decimal at the start of text (leading spaces allowed, the rest ignored); throws without digits.
qint64 leadingInteger(const std::string& text) { return std::stoll(text); }

}  // namespace

// Neither timer runs until startPeriodicUpdates. Both are children of this object and are deleted
// with it. The clock can be replaced, and the ages in this class are measured with it rather than
// with the system time directly.
RuntimeStatsManager::RuntimeStatsManager(IRuntimeStatsSource* source, QObject* parent, Clock clock)
    : QObject(parent),
      source(source),
      now(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      updateTimer(new QTimer(this)),
      connectionCheckTimer(new QTimer(this)) {
    qRegisterMetaType<ServerStats>();
    qRegisterMetaType<ConnectionStats>();
    connectionCheckTimer->setInterval(kConnectionCheckIntervalMs);
    connect(updateTimer, &QTimer::timeout, this, &RuntimeStatsManager::updateStats);
    connect(connectionCheckTimer, &QTimer::timeout, this, &RuntimeStatsManager::checkConnectionStates);
}

RuntimeStatsManager::~RuntimeStatsManager() { stopPeriodicUpdates(); }

// The stored value is what the next start uses; a timer already running takes the new interval at
// once.
void RuntimeStatsManager::setUpdateInterval(int ms) {
    updateIntervalMs = ms;
    updateTimer->setInterval(ms);
}

void RuntimeStatsManager::startPeriodicUpdates() {
    // The first reading comes one full interval after the start, not at once. Starting again while
    // running just restarts both timers.
    updateTimer->start(updateIntervalMs);
    connectionCheckTimer->start();
    info("RuntimeStatsManager: Started periodic updates");
}

// A reading already under way is not cancelled: its answer is still applied when it arrives.
void RuntimeStatsManager::stopPeriodicUpdates() {
    updateTimer->stop();
    connectionCheckTimer->stop();
    info("RuntimeStatsManager: Stopped periodic updates");
}

bool RuntimeStatsManager::isRunning() const { return updateTimer->isActive(); }

// The address alone tells a LAN from the internet, but not a path this server opened: a relay's address looks
// like any other, and a traversed client stands at its public mapping as a direct one does.
ConnectionStats::ConnectionType RuntimeStatsManager::connectionTypeOf(
    const QString& endpoint, const std::optional<ConfigTypes::OpenedPath>& opened) {
    // The type by address is the fallback. A recorded path overrides it only while the peer still
    // stands at the recorded endpoint, compared as text with its port.
    const ConnectionStats::ConnectionType byAddress = connectionTypeForEndpoint(endpoint);
    if (!opened) return byAddress;
    const bool traversed = opened->method == ConfigTypes::OpenedPath::Method::NatTraversal;
    if (QString::fromStdString(opened->endpoint) == endpoint)
        return traversed ? ConnectionStats::NatTraversal : ConnectionStats::Relay;
    // Moved off the traversed path to another public address: a new direct connection and a renewed mapping of
    // that path look alike from here.
    if (traversed && byAddress == ConnectionStats::Internet) return ConnectionStats::Unknown;
    // Left for a relayed client that moved elsewhere, which is now judged by its address, and for
    // a traversed one now seen on a local network or without an endpoint.
    return byAddress;
}

// Returns a copy, or a default-built entry when the ID is unknown, so callers can tell a miss by
// its empty deviceId.
ConnectionStats RuntimeStatsManager::getClientStats(const QString& deviceId) const {
    for (const auto& device : currentStats.devices)
        if (device.deviceId == deviceId) return device;
    return {};
}

std::vector<ConnectionStats::RateSample> RuntimeStatsManager::getDeviceHistory(const QString& deviceId) const {
    for (const auto& device : currentStats.devices)
        if (device.deviceId == deviceId) return {device.history.begin(), device.history.end()};
    return {};
}

void RuntimeStatsManager::updateStats() {
    // One reading at a time: ticks that come while one is outstanding are dropped. The flag is
    // cleared only when the source answers or throws, so a source has to call done for updates to
    // go on.
    if (readingInFlight) return;
    const QDateTime current = now();
    if (!source) return applyUpdate(current, std::nullopt, {});
    readingInFlight = true;
    // The answer may come after this object is gone; the guarded pointer is then null and the
    // callback leaves without touching it.
    const QPointer<RuntimeStatsManager> self(this);
    try {
        source->readTunnelAsync([self, current](IRuntimeStatsSource::TunnelReading reading) {
            if (!self) return;
            self->readingInFlight = false;
            // A read that found the tunnel busy would list no device for a second, closing whatever shows one;
            // the last figures stand for a few such reads, then the tunnel counts as unreadable.
            if (reading.tunnelUnread && ++self->unreadInARow <= kUnreadReadingsKept) return;
            // With kUnreadReadingsKept at 3, for example, three unread answers in a row are
            // dropped and the fourth is applied. The count then starts again from zero, as it does
            // after each normal reading.
            self->unreadInARow = 0;
            self->applyUpdate(current, reading.runtime, reading.healthCheckData);
        });
    } catch (const std::exception& exception) {
        error(QStringLiteral("RuntimeStatsManager: Failed to get runtime config: %1").arg(exception.what()));
        readingInFlight = false;
        applyUpdate(current, std::nullopt, {});
    }
}

void RuntimeStatsManager::applyUpdate(const QDateTime& current, const std::optional<ConfigTypes::TunnelConfig>& runtime,
                                      const std::string& healthCheckData) {
    // Both copies have to be taken first: the rebuild moves the devices out of currentStats, and
    // calculateRates needs the old counters and the old time to compare with.
    previousStats = currentStats;
    previousUpdateTime = lastUpdateTime;
    rebuildDeviceStats(runtime);
    lastUpdateTime = current;
    calculateRates();
    // Sent before the health checks are applied, so a listener sees the connected flag as the
    // rebuild set it; a later change reaches it through connectionStateChanged and statsUpdated.
    for (const auto& device : currentStats.devices) emit clientStatsUpdated(device.deviceId, device);
    appendHistorySamples();
    pruneHistory();
    applyHealthCheckData(healthCheckData);
    emit statsUpdated(currentStats);
}

void RuntimeStatsManager::rebuildDeviceStats(const std::optional<ConfigTypes::TunnelConfig>& runtime) {
    if (!source) return;
    // The history and health of a connection carry over; a device that changed its key starts afresh.
    std::map<ConnectionKey, ConnectionStats> carried;
    for (auto& device : currentStats.devices) carried.emplace(keyOf(device), std::move(device));
    // Replaces the moved-from devices and also sets the totals, rates and connected count back,
    // which the code below builds up by adding.
    currentStats = ServerStats{};
    // Without a running configuration the list ends up empty and what was carried is dropped: when
    // the tunnel returns, its devices begin with a new history and a new connectionId.
    if (!runtime) return;

    const QDateTime current = now();
    const auto opened = source->openedPaths();
    for (const auto& peer : source->accountPeers()) {
        const bool duplicate =
            std::any_of(currentStats.devices.begin(), currentStats.devices.end(),
                        [&](const ConnectionStats& device) { return device.deviceId == peer.deviceId; });
        // The first entry wins. The lookups by device ID stop at the first match, so a second
        // entry with that ID could never be reached.
        if (duplicate) {
            warning(QStringLiteral("RuntimeStatsManager: Skipping duplicate device ID: %1").arg(peer.deviceId));
            continue;
        }
        ConnectionStats device;
        device.deviceId = peer.deviceId;
        device.name = peer.name;
        device.publicKey = peer.publicKey;
        device.peerEndpoint = peer.endpoint;
        // keyOf reads the ID and the public key, so both are set before this lookup. The connected
        // flag is not carried over; it is worked out again below.
        if (const auto found = carried.find(keyOf(device)); found != carried.end()) {
            const ConnectionStats& earlier = found->second;
            device.history = earlier.history;
            device.healthState = earlier.healthState;
            device.previousHealthState = earlier.previousHealthState;
            device.consecutiveFailedChecks = earlier.consecutiveFailedChecks;
            device.lastStateChange = earlier.lastStateChange;
            device.lastHealthCheck = earlier.lastHealthCheck;
            device.connectionId = earlier.connectionId;
        } else {
            device.connectionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        const std::string key = peer.publicKey.toStdString();
        for (const auto& tunnelPeer : runtime->peers) {
            // An account peer that the tunnel does not know is still listed, with its counters and
            // endpoint left at their defaults.
            if (tunnelPeer.getPublicKeyBase64() != key) continue;
            if (tunnelPeer.rxBytes) {
                device.rxBytes = *tunnelPeer.rxBytes;
                currentStats.totalRxBytes += device.rxBytes;
            }
            if (tunnelPeer.txBytes) {
                device.txBytes = *tunnelPeer.txBytes;
                currentStats.totalTxBytes += device.txBytes;
            }
            if (tunnelPeer.lastHandshakeTimeSec)
                device.lastHandshake =
                    QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*tunnelPeer.lastHandshakeTimeSec));
            if (tunnelPeer.endpoint) device.endpoint = QString::fromStdString(*tunnelPeer.endpoint);
            device.tunnelAddress = hostAddressOf(tunnelPeer.allowedIps);
            // The opened paths are keyed by the same base64 public key. Without an entry, the
            // address alone decides the type.
            const auto path = opened.find(key);
            device.connectionType =
                connectionTypeOf(device.endpoint, path == opened.end() ? std::nullopt : std::optional(path->second));
            break;
        }
        // WireGuard renews a handshake only every two minutes of traffic, so a handshake just past that age says
        // nothing: health checks heard within their time-out still count, rather than the device going offline
        // until the next health-check reading brings it back, every second.
        const bool handshook =
            device.lastHandshake.isValid() && device.lastHandshake.secsTo(current) < kHandshakeConnectedSeconds;
        const bool heard =
            device.lastHealthCheck.isValid() && device.lastHealthCheck.secsTo(current) <= healthCheckTimeoutSeconds;
        // Either sign is enough. This sets the flag without a signal, because
        // connectionStateChanged is emitted by setConnected alone. A time slightly ahead of the
        // clock gives a negative age and counts as recent.
        if (handshook || heard) {
            device.isConnected = true;
            ++currentStats.connectedDevices;
        }
        currentStats.devices.push_back(std::move(device));
    }
}

void RuntimeStatsManager::calculateRates() {
    // The first update has nothing to compare with, nor does the first one after an empty list, so
    // the rates keep their initial values.
    if (!previousUpdateTime.isValid() || !lastUpdateTime.isValid() || previousStats.devices.empty()) return;
    const double dt = static_cast<double>(previousUpdateTime.msecsTo(lastUpdateTime)) / 1000.0;
    // A tiny interval blows up small differences: 100 KB over 0.05 s would show as about 2 MB/s. A
    // clock set back gives a negative interval and is caught here too.
    if (dt <= 0.1) {
        debug(
            QStringLiteral("RuntimeStatsManager: Skipping bandwidth calculation - time delta too small: %1s").arg(dt));
        return;
    }
    for (auto& device : currentStats.devices) {
        const ConnectionStats* previous = findByKey(previousStats.devices, keyOf(device));
        // The counters of a connection not seen before may cover a long past, and dividing them by
        // one interval would show a burst that never happened.
        if (!previous) {
            device.rxRate = 0.0;
            device.txRate = 0.0;
            debug(QStringLiteral("RuntimeStatsManager: Device %1 - New connection, setting rates to 0")
                      .arg(device.deviceId));
            continue;
        }
        // A counter that went down belongs to a restarted tunnel: no rate for this update.
        const quint64 rxDelta = device.rxBytes >= previous->rxBytes ? device.rxBytes - previous->rxBytes : 0;
        const quint64 txDelta = device.txBytes >= previous->txBytes ? device.txBytes - previous->txBytes : 0;
        // Bytes per second: a counter going from 2048 to 12288 in 2 s gives 10240 / 2 = 5120,
        // shown as "5.0 KB/s". The comparison above also keeps the unsigned subtraction from
        // wrapping to a huge number.
        device.rxRate = static_cast<double>(rxDelta) / dt;
        device.txRate = static_cast<double>(txDelta) / dt;
        // An implausible rate becomes 0 rather than the limit, so that one odd reading does not
        // swell the total below.
        if (device.rxRate > kMaxPlausibleRate) {
            warning(QStringLiteral("RuntimeStatsManager: Capping unreasonable rxRate %1 for device %2")
                        .arg(device.rxRate)
                        .arg(device.deviceId));
            device.rxRate = 0.0;
        }
        if (device.txRate > kMaxPlausibleRate) {
            warning(QStringLiteral("RuntimeStatsManager: Capping unreasonable txRate %1 for device %2")
                        .arg(device.txRate)
                        .arg(device.deviceId));
            device.txRate = 0.0;
        }
    }
    // Summed only after the limits were applied. The totals start from zero because the rebuild
    // replaced currentStats.
    for (const auto& device : currentStats.devices) {
        currentStats.rxRate += device.rxRate;
        currentStats.txRate += device.txRate;
    }
}

void RuntimeStatsManager::appendHistorySamples() {
    for (auto& device : currentStats.devices) {
        // Samples keep the raw counters, not rates, stamped with the time of this update. The
        // newest is at the back, and the oldest leave from the front once the list is full.
        device.history.push_back({lastUpdateTime, device.rxBytes, device.txBytes});
        while (device.history.size() > static_cast<std::size_t>(kMaxHistorySamples)) device.history.pop_front();
    }
}

void RuntimeStatsManager::pruneHistory() {
    // A second bound beside the number of samples: the age. Samples are in time order, so removal
    // can stop at the first one inside the window.
    const QDateTime cutoff = now().addSecs(-kHistorySeconds);
    for (auto& device : currentStats.devices)
        while (!device.history.empty() && device.history.front().time < cutoff) device.history.pop_front();
}

// Sets the flag and tells listeners, but leaves connectedDevices alone, so callers recount
// afterwards. Callers hold a reference into currentStats.devices while the signal is out: a
// directly connected slot must not cause a rebuild of that list.
void RuntimeStatsManager::setConnected(ConnectionStats& device, bool connected) {
    device.isConnected = connected;
    debug(QStringLiteral("RuntimeStatsManager: Emitting connectionStateChanged for %1 with isConnected=%2")
              .arg(device.deviceId)
              .arg(connected ? 1 : 0));
    emit connectionStateChanged(device.deviceId, connected);
}

void RuntimeStatsManager::applyHealthCheckData(const std::string& json) {
    if (json.empty() || json == kEmptyHealthChecks) return;
    // The text is searched by hand rather than parsed, which relies on a flat layout: one array of
    // objects without nested arrays or braces. The first closing bracket ends the array.
    const auto open = json.find('[');
    const auto close = json.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    const std::string array = json.substr(open + 1, close - open - 1);
    // Keys are matched letter for letter, with no space after the colon; an entry written
    // otherwise yields no value and is skipped.
    static const std::string sourceKey = "\"sourceIP\":\"";
    static const std::string timeKey = "\"lastHealthCheck\":";
    const QDateTime current = now();
    try {
        std::size_t position = 0;
        while (true) {
            const auto begin = array.find('{', position);
            if (begin == std::string::npos) break;
            const auto end = array.find('}', begin);
            if (end == std::string::npos) break;
            const std::string entry = array.substr(begin + 1, end - begin - 1);
            // Moved on before the entry is judged, so an entry skipped below cannot be read again
            // without end.
            position = end + 1;

            std::string sourceIp;
            if (const auto at = entry.find(sourceKey); at != std::string::npos) {
                const auto valueStart = at + sourceKey.size();
                const auto quote = entry.find('"', valueStart);
                if (quote != std::string::npos) sourceIp = entry.substr(valueStart, quote - valueStart);
            }
            qint64 seconds = 0;
            if (const auto at = entry.find(timeKey); at != std::string::npos) {
                const auto valueStart = at + timeKey.size();
                const auto comma = entry.find(',', valueStart);
                // The number ends at the next comma or, for the last field, at the end of the
                // entry: from "lastHealthCheck":5000 it takes 5000. Text without digits throws,
                // which ends the whole pass; devices already updated keep their new values.
                seconds = leadingInteger(
                    entry.substr(valueStart, comma == std::string::npos ? std::string::npos : comma - valueStart));
            }
            // Zero stands for a missing time as well as for a check that never happened. An empty
            // address has to be skipped too, as it would match devices without a tunnel address.
            if (sourceIp.empty() || seconds <= 0) continue;

            const QString address = QString::fromStdString(sourceIp);
            for (auto& device : currentStats.devices) {
                if (device.tunnelAddress != address) continue;
                device.lastHealthCheck = QDateTime::fromSecsSinceEpoch(seconds);
                // The health check has the last word over the rebuild: a device counted as
                // connected for its recent handshake is marked disconnected when its reported
                // check is older than the time-out.
                const bool connected = device.lastHealthCheck.secsTo(current) <= healthCheckTimeoutSeconds;
                if (connected != device.isConnected) {
                    setConnected(device, connected);
                    info(QStringLiteral("RuntimeStatsManager: Device %1 connection state changed to %2 based on "
                                        "health check data")
                             .arg(device.deviceId, connected ? "connected" : "disconnected"));
                }
                break;
            }
        }
    } catch (const std::exception& exception) {
        warning(QStringLiteral("RuntimeStatsManager: Failed to parse health check JSON: %1").arg(exception.what()));
    }
    // A device its health checks alone show connected counts as connected: the card's figure and the rows agree.
    countConnectedDevices();
}

void RuntimeStatsManager::countConnectedDevices() {
    currentStats.connectedDevices =
        static_cast<int>(std::count_if(currentStats.devices.begin(), currentStats.devices.end(),
                                       [](const ConnectionStats& device) { return device.isConnected; }));
}

void RuntimeStatsManager::checkConnectionStates() {
    const QDateTime current = now();
    bool anyChanged = false;
    for (auto& device : currentStats.devices) {
        // Devices without any health check are judged by their handshake alone, and disconnected
        // ones have nothing left to lose, so neither gets a health state here.
        if (!device.isConnected || !device.lastHealthCheck.isValid()) continue;
        const qint64 age = device.lastHealthCheck.secsTo(current);
        ConnectionStats::HealthState state;
        // With a time-out of 90 s, an age up to 45 is healthy, 46 to 90 suspicious and 91 or more
        // failed.
        if (age > healthCheckTimeoutSeconds) {
            state = ConnectionStats::Failed;
            ++device.consecutiveFailedChecks;
        } else if (age <= healthCheckTimeoutSeconds / 2) {
            state = ConnectionStats::Healthy;
            device.consecutiveFailedChecks = 0;
        } else {
            // The count of failed checks is left as it is: only a healthy result clears it.
            state = ConnectionStats::Suspicious;
        }
        // The count above goes on rising while a device stays failed, but reports, log lines and
        // signals belong to changes of state alone.
        if (state == device.healthState) continue;
        const auto old = device.healthState;
        info(QStringLiteral("RuntimeStatsManager: Health state transition for %1: %2 -> %3")
                 .arg(device.deviceId, healthStateName(old), healthStateName(state)));
        reportHealthChange(device, old, state, age);
        if (state == ConnectionStats::Failed) {
            setConnected(device, false);
            warning(QStringLiteral("RuntimeStatsManager: Device %1 health failed after %2 seconds")
                        .arg(device.deviceId)
                        .arg(age));
        }
        // Stored after setConnected has emitted, so a slot that runs directly still finds the
        // earlier health state in the device.
        device.previousHealthState = old;
        device.healthState = state;
        device.lastStateChange = current;
        anyChanged = true;
    }
    // A pass without a change sends nothing, which spares listeners a refresh at each tick of this
    // timer.
    if (!anyChanged) return;
    countConnectedDevices();
    emit statsUpdated(currentStats);
}

// Sent before the device is marked disconnected, so a failure still carries the counts it was measured with.
void RuntimeStatsManager::reportHealthChange(const ConnectionStats& device, ConnectionStats::HealthState old,
                                             ConnectionStats::HealthState state, qint64 age) {
    if (!healthAnalytics || device.connectionId.isEmpty()) return;
    const QString from = healthStateName(old);
    const QString to = healthStateName(state);
    // The tests are not exclusive, so one change can send two events. Healthy to failed sends
    // degraded and failure; failed to healthy sends recovered and restored; failed to suspicious
    // sends restored alone. The caller passes only real changes, so leaving healthy is always a
    // step down.
    if (old == ConnectionStats::Healthy)
        healthAnalytics->trackConnectionDegraded(device.connectionId, from, to, device.peerEndpoint);
    if (state == ConnectionStats::Failed)
        healthAnalytics->trackConnectionHealthFailure(device.connectionId, device.consecutiveFailedChecks,
                                                      kMaxFailedChecks, from, static_cast<qint64>(device.txBytes),
                                                      static_cast<qint64>(device.rxBytes), device.peerEndpoint, -1.0,
                                                      static_cast<double>(age));
    else if (state == ConnectionStats::Healthy)
        healthAnalytics->trackConnectionRecovered(device.connectionId, from, to, device.peerEndpoint);
    if (old == ConnectionStats::Failed)
        healthAnalytics->trackConnectionHealthRestored(device.connectionId, from, to, device.peerEndpoint, -1.0);
}

// Uses the time of arrival as the time of the check. The health state itself is left for the next
// pass of checkConnectionStates, and an unknown ID changes nothing.
void RuntimeStatsManager::onHealthCheckReceived(QString deviceId) {
    for (auto& device : currentStats.devices) {
        if (device.deviceId != deviceId) continue;
        device.lastHealthCheck = now();
        if (!device.isConnected) {
            // The signal goes out before the recount, so a directly connected slot still reads the
            // old number of connected devices.
            setConnected(device, true);
            countConnectedDevices();
            info(QStringLiteral("RuntimeStatsManager: Device %1 is now connected (health check received)")
                     .arg(deviceId));
        }
        return;
    }
}

QString RuntimeStatsManager::formatRate(double bytesPerSecond) {
    static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    // The last argument is the index of the largest unit, not the number of units; a longer list
    // needs a larger index.
    return scaled(bytesPerSecond, units, 3);
}

QString RuntimeStatsManager::formatBytes(quint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    return scaled(static_cast<double>(bytes), units, 4);
}

QString RuntimeStatsManager::formatDuration(const QDateTime& since) const {
    if (!since.isValid()) return "00:00:00";
    const qint64 seconds = since.secsTo(now());
    // Hours are not turned into days and two digits are only the minimum: 90061 seconds give
    // "25:01:01".
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg((seconds % 3600) / 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

QString RuntimeStatsManager::healthStateName(int state) {
    switch (state) {
        case ConnectionStats::Healthy:
            return "healthy";
        case ConnectionStats::Suspicious:
            return "suspicious";
        case ConnectionStats::Failed:
            return "failed";
        default:
            return "unknown";
    }
}

ConnectionStats::ConnectionType RuntimeStatsManager::connectionTypeForEndpoint(const QString& endpoint) {
    if (endpoint.isEmpty()) return ConnectionStats::Unknown;
    QString host = endpoint;
    const auto bracket = endpoint.indexOf(']');
    if (endpoint.startsWith('[') && bracket >= 2)
        host = endpoint.mid(1, bracket - 1);
    else if (endpoint.count(':') == 1 && endpoint.lastIndexOf(':') > 0)
        host = endpoint.left(endpoint.lastIndexOf(':'));
    return isPrivateAddress(host) ? ConnectionStats::LocalNetwork : ConnectionStats::Internet;
}

bool RuntimeStatsManager::isPrivateAddress(const QString& host) {
    QString address = host.toLower();
    // Drops an interface suffix: "fe80::1%eth0" becomes "fe80::1".
    if (const auto zone = address.indexOf('%'); zone >= 0) address.truncate(zone);
    if (address.startsWith("10.") || address.startsWith("192.168.") || address.startsWith("169.254.")) return true;
    if (address.startsWith("172.")) {
        bool numeric = false;
        const int second = address.section('.', 1, 1).toInt(&numeric);
        if (numeric && second >= 16 && second <= 31) return true;
    }
    if (address.startsWith("127.") || address == "::1") return true;
    // The first two are the IPv6 unique local range fc00::/7; the other four together cover the
    // link-local range fe80::/10, whose third hex digit runs from 8 to b.
    for (const char* prefix : {"fc", "fd", "fe8", "fe9", "fea", "feb"})
        if (address.startsWith(prefix)) return true;
    return false;
}
