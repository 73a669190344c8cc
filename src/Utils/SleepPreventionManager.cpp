/*
 * Couples a stored on/off preference with a logind inhibitor lock. The constructor restores the
 * preference and takes the lock if it was on; later changes update the flag, save it, acquire or
 * release the lock, and then emit the new state. The flag records what is wanted and the inhibitor
 * what is held, so the two differ when logind refuses the lock.
 */
#include "Utils/SleepPreventionManager.h"

#include <QSettings>
#include <source_location>

#include "Os/LogindInhibitor.h"
#include "Utils/Logger.h"

namespace {

// Each record names the line that made it.
void logInfo(const QString& message, std::source_location where = std::source_location::current()) {
    // The default argument is evaluated at the call, so the location is the caller's line; calling
    // current() in this body would name the helper instead. SourceLog.h has macros of the same
    // names, which would clash with these functions.
    Logger::info(message, QString::fromUtf8(where.file_name()), int(where.line()));
}
void logWarning(const QString& message, std::source_location where = std::source_location::current()) {
    Logger::warning(message, QString::fromUtf8(where.file_name()), int(where.line()));
}

}  // namespace

SleepPreventionManager::SleepPreventionManager(QObject* parent)
    : QObject(parent), inhibitor(std::make_unique<Os::LogindInhibitor>()) {
    loadSetting();
}

// Must be defined in this file, where LogindInhibitor is complete: the header only
// forward-declares it, and unique_ptr needs the full type to delete it.
SleepPreventionManager::~SleepPreventionManager() {
    if (enabled) deactivate();
}

SleepPreventionManager* SleepPreventionManager::instance() {
    // Created on first use and never deleted, so the destructor does not run for this object at
    // exit.
    static auto* manager = new SleepPreventionManager();
    return manager;
}

bool SleepPreventionManager::isPreventing() const { return inhibitor->isHeld(); }

void SleepPreventionManager::loadSetting() {
    // A default QSettings finds its store through the application's organization and name, so both
    // must be set before the first manager is built.
    const QSettings settings;
    if (!settings.contains(kSettingKey)) {
        logInfo("Sleep prevention setting not found - this appears to be a first run or upgrade");
        return;
    }
    if (settings.value(kSettingKey).toBool()) {
        enabled = true;
        activate();
        logInfo("Sleep prevention restored from user settings: enabled");
        emit preventSleepStateChanged(true);
        return;
    }
    logInfo("Sleep prevention restored from user settings: disabled");
    emit preventSleepStateChanged(false);
}

void SleepPreventionManager::saveSetting() {
    QSettings settings;
    settings.setValue(kSettingKey, enabled);
    settings.sync();
}

void SleepPreventionManager::initializeForMode(const QString& mode) {
    // An existing key means a choice was already made. Saving below creates the key even for
    // "disabled", so later calls return here.
    if (QSettings().contains(kSettingKey)) return;
    enabled = mode == "server";
    saveSetting();
    if (enabled) {
        activate();
        logInfo(QStringLiteral("Sleep prevention initialized for %1 mode: enabled (first run/upgrade)").arg(mode));
    } else {
        logInfo(QStringLiteral("Sleep prevention initialized for %1 mode: disabled (first run/upgrade)").arg(mode));
    }
    emit preventSleepStateChanged(enabled);
}

void SleepPreventionManager::setEnabled(bool value) {
    if (value == enabled) return;
    enabled = value;
    saveSetting();
    if (value) {
        activate();
        logInfo("Sleep prevention manually enabled by user");
    } else {
        deactivate();
        logInfo("Sleep prevention manually disabled by user");
    }
    emit preventSleepStateChanged(value);
}

void SleepPreventionManager::applyModeDefault(bool serverMode) {
    // Unlike initializeForMode, this overrides and saves over an earlier choice whenever it
    // differs from the mode's default.
    if (serverMode == enabled) return;
    enabled = serverMode;
    saveSetting();
    if (serverMode) {
        activate();
        logInfo(QStringLiteral("Sleep prevention automatically enabled for %1 mode").arg("server"));
    } else {
        deactivate();
        logInfo(QStringLiteral("Sleep prevention automatically disabled for %1 mode").arg("client"));
    }
    emit preventSleepStateChanged(serverMode);
}

void SleepPreventionManager::activate() {
    QString error;
    if (inhibitor->acquire(kInhibitWhat, "Quillmere", kInhibitReason, error)) {
        logInfo("Idle sleep prevention activated (logind inhibitor lock: sleep, idle)");
        return;
    }
    // The preference stays on after a failure; isPreventing is what reveals that no lock is held.
    logWarning(QStringLiteral("logind Inhibit failed: %1 - the machine may still sleep").arg(error));
}

void SleepPreventionManager::deactivate() {
    if (!inhibitor->isHeld()) return;
    inhibitor->release();
    logInfo("Idle sleep prevention deactivated (logind inhibitor lock released)");
}
