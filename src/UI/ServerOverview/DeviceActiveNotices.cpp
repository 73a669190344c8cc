/*
 * Decides from a stream of status reports when a device is due for a notice. Each report is
 * compared with the last one for the same device: coming up starts a wait, staying up ends it once
 * the device has settled, and going down cancels it and starts the grace period. A return within
 * that period starts no wait, and so gives no notice.
 */
#include "UI/ServerOverview/DeviceActiveNotices.h"

#include "Utils/Logger.h"

DeviceActiveNotices::Outcome DeviceActiveNotices::report(const QString& deviceId, bool connected, const QDateTime& now,
                                                         bool wanted) {
    Outcome outcome = Outcome::Nothing;
    const bool wasUp = connectionStates.value(deviceId, false);
    connectionStates[deviceId] = connected;
    if (!wasUp && connected) {
        const auto gone = disconnectTimes.find(deviceId);
        // Gone for 1859 seconds counts as returned; at 1860 the device is treated as new.
        const bool returned = gone != disconnectTimes.end() && gone->secsTo(now) < kGraceSeconds;
        if (gone != disconnectTimes.end()) disconnectTimes.erase(gone);
        if (!returned) connectedSince[deviceId] = now;
    } else if (wasUp && connected) {
        const auto pending = connectedSince.find(deviceId);
        if (pending != connectedSince.end() && pending->secsTo(now) >= kSettleSeconds) {
            // Erasing the entry makes the notice fall due once per wait, whether announced or
            // dropped.
            connectedSince.erase(pending);
            outcome = wanted ? Outcome::Announce : Outcome::Drop;
        }
    } else if (wasUp && !connected) {
        disconnectTimes[deviceId] = now;
        connectedSince.remove(deviceId);
        Logger::debug(QStringLiteral("UIController: Device %1 went offline at %2, starting grace period")
                          .arg(deviceId, now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))),
                      __FILE__, __LINE__);
    }
    // Each report prunes the entries of all devices, at the same limit as the return check above.
    for (auto it = disconnectTimes.begin(); it != disconnectTimes.end();) {
        const qint64 age = it->secsTo(now);
        if (age < kGraceSeconds) {
            ++it;
            continue;
        }
        Logger::debug(QStringLiteral("UIController: Cleaning up old disconnect time for device %1 (%2 minutes ago)")
                          .arg(it.key())
                          .arg(age / 60),
                      __FILE__, __LINE__);
        it = disconnectTimes.erase(it);
    }
    return outcome;
}
