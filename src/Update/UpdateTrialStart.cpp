/*
 * Ties the trial record to the life of the running program. mustEndForRollBack has to run first:
 * it finds the install root, counts the start and sets onTrial_, without which reachedFirstScreen
 * confirms nothing. When the allowed starts are used up, it launches the updater and the caller
 * has to quit.
 */
#include "Update/UpdateTrialStart.h"

#include <QCoreApplication>
#include <QProcess>

#include "Update/InstallRoot.h"
#include "Utils/Logger.h"

namespace {

void logInfo(const QString& message) { Logger::info(message, __FILE__, __LINE__); }
void logWarning(const QString& message) { Logger::warning(message, __FILE__, __LINE__); }

}  // namespace

UpdateTrialStart::UpdateTrialStart(QString version) : version_(std::move(version)) {}

bool UpdateTrialStart::mustEndForRollBack() {
    root_ = installRootOfThisProgram();
    if (root_.isEmpty()) return false;
    UpdateTrial trial(root_);
    switch (trial.recordStart(version_)) {
        case UpdateTrial::StartVerdict::NotOnTrial:
            return false;
        case UpdateTrial::StartVerdict::OnTrial:
            onTrial_ = true;
            // The record is read again because recordStart has just raised the count: the first
            // start logs 1 of 2.
            logInfo(QStringLiteral("Version %1 is on trial: start %2 of %3 before it goes back to the previous version")
                        .arg(version_)
                        .arg(trial.record() ? trial.record()->starts : 0)
                        .arg(UpdateTrial::kStartsAllowed));
            return false;
        case UpdateTrial::StartVerdict::GoBack:
            break;
    }
    logWarning(
        QStringLiteral("Version %1 did not reach its first screen in %2 starts; going back to the previous version")
            .arg(version_)
            .arg(UpdateTrial::kStartsAllowed));
    const QString updater = root_ + QStringLiteral("/Update");
    // The updater waits for this process id to end before it exchanges the folders. The record
    // stays in place here, since the updater's rollBack removes it.
    if (QProcess::startDetached(updater, {QStringLiteral("--roll-back"), QStringLiteral("--wait-pid"),
                                          QString::number(QCoreApplication::applicationPid())})) {
        return true;
    }
    // Without the updater there is no way back: this version keeps running and is no longer on trial.
    logWarning(QStringLiteral("Could not start the updater %1; version %2 stays").arg(updater, version_));
    trial.end();
    return false;
}

void UpdateTrialStart::reachedFirstScreen() {
    if (!onTrial_) return;
    // Cleared before the confirmation, so a second call in the same run does nothing, even when
    // the first one failed.
    onTrial_ = false;
    if (QString error = UpdateTrial(root_).confirm(); !error.isEmpty()) {
        logWarning(QStringLiteral("Version %1 started cleanly, but %2").arg(version_, error));
        return;
    }
    logInfo(QStringLiteral("Version %1 started cleanly; the previous version is removed").arg(version_));
}
