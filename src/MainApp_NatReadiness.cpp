// Network sharing through the kernel NAT ("Performance Mode"): the latest check as application properties,
// background re-checks, the once-a-run prompt and the elevated installation with its dialogs.
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QTimer>
#include <QtConcurrent>

#include "InternalCommands.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Platform/WinNat.h"
#include "UI/NatReadinessDialogs.h"
#include "UI/UIController.h"
#include "Utils/BlockingWork.h"
#include "Utils/OwnThread.h"

using namespace MainAppLog;

namespace {

// Counted from scheduleWinNatWorkflow, which queues the background re-check with no delay. The
// re-check thus gets a two-second start, but nothing waits for it: if it is still running then,
// the prompt decides on the status stored before.
constexpr int kPromptDelayMs = 2000;

QString statusText(int status) { return QString::fromLatin1(WinNat::statusName(status)); }

// Without an application object this gives an invalid QVariant, which reads as false or as an
// empty string, so callers need no test of their own for that case.
QVariant applicationProperty(const char* name) {
    QCoreApplication* application = QCoreApplication::instance();
    return application ? application->property(name) : QVariant();
}

}  // namespace

QWidget* MainApp::winNatDialogParent() const { return uiController ? uiController->mainWindow() : nullptr; }

// Runs the check on the calling thread and stores the result without emitting winNatStatusChanged.
// The two properties are set first, so they exist even when the environment supplies no check.
void MainApp::evaluateWinNatAtStartup() {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->setProperty("WinNatInstallInProgress", false);
        application->setProperty("WinNatPromptEnabled", QSettings().value(kWinNatPromptEnabledKey, true).toBool());
    }
    if (!environment.checkNatReadiness) return;
    info("Performing WinNAT eligibility evaluation during startup...");
    const WinNat::CheckResult result = environment.checkNatReadiness();
    WinNat::saveCheckResult(result);
    info(QStringLiteral("WinNAT startup status: %1").arg(statusText(static_cast<int>(result.status))));
}

// Both steps are timers with this object as context, so they need a running event loop and are
// dropped if the object is destroyed first.
void MainApp::scheduleWinNatWorkflow() {
    if (!environment.checkNatReadiness) return;
    QTimer::singleShot(0, this, [this] { refreshWinNatStatusAsync(false); });
    QTimer::singleShot(kPromptDelayMs, this, [this] { maybeShowWinNatPrompt(); });
}

// The result is saved before the signal goes out, so a slot that reads the stored status finds the
// new one.
void MainApp::applyWinNatStatus(const WinNat::CheckResult& result, bool emitSignal) {
    WinNat::saveCheckResult(result);
    const int status = static_cast<int>(result.status);
    info(QStringLiteral("WinNAT status updated: %1").arg(statusText(status)));
    if (emitSignal) emit winNatStatusChanged(status);
}

// Unlike refreshWinNatStatusAsync, this holds the calling thread until the check is done, and the
// result is stored and announced by the time it returns.
void MainApp::rerunWinNatChecks() {
    if (!environment.checkNatReadiness) return;
    applyWinNatStatus(environment.checkNatReadiness(), true);
}

void MainApp::refreshWinNatStatusAsync(bool showResultDialog) {
    if (shuttingDown) {
        info("Skipping WinNAT status re-check because shutdown is in progress.");
        return;
    }
    if (!environment.checkNatReadiness) return;
    // Created on first use and then kept, so the handler is connected once however many re-checks
    // follow.
    if (!winNatRecheckWatcher) {
        winNatRecheckWatcher = new QFutureWatcher<WinNat::CheckResult>(this);
        connect(winNatRecheckWatcher, &QFutureWatcherBase::finished, this, &MainApp::handleWinNatRecheckResult);
    }
    // A request made during an installation is dropped, not queued, and its result dialog goes
    // with it.
    if (winNatInstallInProgress) {
        info("Skipping WinNAT re-check while installation workflow is running.");
        return;
    }
    if (winNatRecheckWatcher->isRunning()) {
        info("WinNAT status re-check already in progress.");
        // The running check also serves this request. If the silent start-up check is under way
        // and the user asks for one with a dialog, false || true makes that check show its result;
        // a later silent request can't take the dialog away again.
        winNatRecheckShowsResult = winNatRecheckShowsResult || showResultDialog;
        return;
    }
    winNatRecheckShowsResult = showResultDialog;
    winNatRecheckWatcher->setFuture(QtConcurrent::run(BlockingWork::pool(), environment.checkNatReadiness));
}

// Shutdown is tested before result() is read because abandonWinNatWorkflow cancels this watcher,
// and a cancelled future may have no result to give.
void MainApp::handleWinNatRecheckResult() {
    if (shuttingDown) {
        info("WinNAT re-check finished during shutdown; ignoring result.");
        return;
    }
    const WinNat::CheckResult result = winNatRecheckWatcher->result();
    applyWinNatStatus(result, true);
    if (winNatRecheckShowsResult) {
        QString message = applicationProperty("WinNatStatusMessage").toString();
        if (message.isEmpty()) message = tr("Status updated.");
        NatReadinessDialogs::showRecheckResult(winNatDialogParent(), statusText(static_cast<int>(result.status)),
                                               message);
    }
    winNatRecheckShowsResult = false;
}

// Decides from the stored properties alone and changes nothing. The user's saved preference is not
// part of the answer; maybeShowWinNatPrompt asks for that afterwards.
bool MainApp::shouldShowWinNatPrompt() {
    if (winNatPromptShown) {
        info("shouldShowWinNatPrompt: Already shown this session");
        return false;
    }
    if (!QCoreApplication::instance()) {
        warning("shouldShowWinNatPrompt: No QCoreApplication instance");
        return false;
    }
    if (applicationProperty("WinNatInstallInProgress").toBool()) {
        info("shouldShowWinNatPrompt: Installation already in progress");
        return false;
    }
    const QVariant stored = applicationProperty("WinNatStatus");
    // An invalid QVariant converts to 0, so without this test a missing status would pass for
    // whichever status has that number.
    if (!stored.isValid()) {
        warning("shouldShowWinNatPrompt: WinNatStatus property not set");
        return false;
    }
    const int status = stored.toInt();
    using WinNat::Status;
    if (status == int(Status::Ready) || status == int(Status::HardwareNotSupported) ||
        status == int(Status::UnsupportedEdition) || status == int(Status::AutoInstallInitiated)) {
        info(QStringLiteral("shouldShowWinNatPrompt: Status is %1, not eligible for prompt").arg(statusText(status)));
        return false;
    }
    // This outranks the status: ServiceUnavailable with an empty edition id is still refused.
    if (applicationProperty("WinNatEditionId").toString().isEmpty()) {
        info("shouldShowWinNatPrompt: Windows edition not supported (no WinNatEditionId property)");
        return false;
    }
    // Only these two statuses lead to the prompt. Any other, including one added to the enum
    // later, falls through to the final false.
    if (status == int(Status::ProviderFilesMissing) || status == int(Status::ServiceUnavailable)) {
        info(QStringLiteral("shouldShowWinNatPrompt: System is eligible (status=%1)").arg(statusText(status)));
        return true;
    }
    info(QStringLiteral("shouldShowWinNatPrompt: Status is %1, not ProviderFilesMissing or ServiceUnavailable")
             .arg(statusText(status)));
    return false;
}

void MainApp::maybeShowWinNatPrompt() {
    if (!QCoreApplication::instance()) {
        info("maybeShowWinNatPrompt: No QCoreApplication instance");
        return;
    }
    if (!applicationProperty("WinNatStatus").isValid() && environment.checkNatReadiness) {
        info("maybeShowWinNatPrompt: WinNatStatus not set, evaluating now");
        // Fallback for when no check has stored a status yet. It blocks the calling thread and,
        // like the start-up check, emits no signal.
        WinNat::saveCheckResult(environment.checkNatReadiness());
    }
    if (!shouldShowWinNatPrompt()) {
        info("maybeShowWinNatPrompt: shouldShowWinNatPrompt returned false (not eligible)");
        return;
    }
    // Read from the settings, not from the WinNatPromptEnabled property. A missing key counts as
    // enabled, so a new user is asked.
    if (!QSettings().value(kWinNatPromptEnabledKey, true).toBool()) {
        info("maybeShowWinNatPrompt: User disabled WinNAT prompts via 'Don't Ask Again'");
        return;
    }
    info("WinNAT eligibility check - system appears eligible, showing installation prompt");
    // Set before the dialog opens, so a second call arriving while it is up is turned away. Every
    // answer counts as shown, so RemindLater means the next run at the earliest.
    winNatPromptShown = true;
    const auto answer = NatReadinessDialogs::askEnablePerformanceMode(
        winNatDialogParent(), applicationProperty("WinNatStatusMessage").toString());
    switch (answer) {
        case NatReadinessDialogs::PromptAnswer::DontAskAgain:
            setWinNatPromptEnabled(false);
            info("User elected to silence WinNAT prompts.");
            break;
        case NatReadinessDialogs::PromptAnswer::EnableNow:
            info("User accepted WinNAT installation prompt.");
            startWinNatInstallWorkflow();
            break;
        case NatReadinessDialogs::PromptAnswer::RemindLater:
            info("User deferred WinNAT installation.");
            break;
    }
}

// Ignores both the stored status and the prompt preference, so a user who silenced the prompt can
// still install from here.
void MainApp::requestWinNatInstallFromSettings() {
    if (winNatInstallInProgress) {
        NatReadinessDialogs::showAlreadyInstalling(winNatDialogParent());
        return;
    }
    if (NatReadinessDialogs::confirmInstallFromSettings(winNatDialogParent())) {
        startWinNatInstallWorkflow();
    } else {
        info("User cancelled WinNAT installation from Device Settings.");
    }
}

// Raises the in-progress flag, shows the progress dialog and runs the elevated process on another
// thread. The watcher's finished signal brings the exit code back to this object's thread, where
// finishWinNatInstallWorkflow lowers the flag and picks the closing dialog.
void MainApp::startWinNatInstallWorkflow() {
    if (shuttingDown) {
        info("Skipping WinNAT installation workflow because shutdown is in progress.");
        return;
    }
    if (winNatInstallInProgress) return;
    setWinNatInstallInProgress(true);
    if (environment.programPath.empty()) {
        error("Failed to get executable path for WinNAT installation");
        // Lowered before the error dialog, so listeners get a matching end for the start they were
        // told of and the user can try again.
        setWinNatInstallInProgress(false);
        NatReadinessDialogs::showSetupError(winNatDialogParent());
        return;
    }
    const std::vector<std::string> arguments{InternalCommands::kNatCheck, InternalCommands::kAttemptRemediation};
    info("Spawning elevated process for WinNAT installation...");
    // Held by QPointer because the dialog can be destroyed before the run ends; the finished
    // handler then finds null and skips closing it.
    QPointer<QProgressDialog> progress = NatReadinessDialogs::showInstallProgress(winNatDialogParent());

    if (!winNatInstallWatcher) winNatInstallWatcher = new QFutureWatcher<int>(this);
    // The watcher is reused, and each earlier run left a handler holding its own progress dialog.
    // Without this, the third installation would be handled three times.
    disconnect(winNatInstallWatcher, &QFutureWatcherBase::finished, this, nullptr);
    QFutureWatcher<int>* watcher = winNatInstallWatcher;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, progress] {
        const int status = watcher->result();
        if (progress) {
            progress->close();
            progress->deleteLater();
        }
        handleWinNatInstallFinished(status);
    });
    // The worker gets copies of the callback and the arguments and never touches this object,
    // because abandonWinNatWorkflow lets go of a running installation without waiting for it.
    OwnThread::start<int>(
        watcher, [run = environment.runElevated, arguments] { return runElevatedWinNatInstall(run, arguments); });
}

// Runs on the worker thread. The process's exit code is passed on as the status: 0 comes back as
// 0, while a failed start, a timeout reported as failure or a negative code such as -5 all become
// kWinNatInstallNotRun.
int MainApp::runElevatedWinNatInstall(const ElevatedRun& run, const std::vector<std::string>& arguments) {
    // Initialised so that a run that reports no exit code reads as not completed, never as Ready.
    int exitCode = -1;
    if (run && run(arguments, &exitCode, kWinNatInstallTimeoutMs) && exitCode >= 0) {
        info(QStringLiteral("Elevated WinNAT installation completed with exit code: %1").arg(exitCode));
        return exitCode;
    }
    warning("Failed to execute elevated WinNAT installation process");
    return kWinNatInstallNotRun;
}

void MainApp::handleWinNatInstallFinished(int status) {
    if (shuttingDown) {
        info("WinNAT install finished during shutdown; skipping final UI handling.");
        return;
    }
    finishWinNatInstallWorkflow(status);
}

void MainApp::finishWinNatInstallWorkflow(int status) {
    if (shuttingDown) {
        info("Skipping WinNAT install finalization because shutdown is in progress.");
        return;
    }
    // The workflow counts as over before any dialog opens, so a new installation can be requested
    // while one is still on screen.
    setWinNatInstallInProgress(false);
    info(QStringLiteral("WinNAT installation workflow finished with status: %1").arg(statusText(status)));
    QWidget* parent = winNatDialogParent();
    if (status == int(WinNat::Status::Ready)) {
        NatReadinessDialogs::showAllSet(parent);
        return;
    }
    // Here the installation takes effect only after a restart, which needs a second elevated run
    // of its own.
    if (status == int(WinNat::Status::AutoInstallInitiated)) {
        if (!NatReadinessDialogs::askRestartNow(parent)) {
            info("User chose to restart later for WinNAT");
            return;
        }
        info("User chose to restart now for WinNAT");
        if (environment.programPath.empty()) {
            error("Failed to get executable path for restart");
            NatReadinessDialogs::showRestartFailed(parent);
            return;
        }
        auto* watcher = new QFutureWatcher<bool>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
            // Scheduled first so that each way out of the handler frees the watcher. The deletion
            // waits for the event loop, so result() can still be read below.
            watcher->deleteLater();
            if (shuttingDown) return;
            if (watcher->result()) {
                info("System restart initiated successfully");
                return;
            }
            warning("Failed to initiate system restart via elevated process");
            NatReadinessDialogs::showRestartFailed(winNatDialogParent());
        });
        OwnThread::start<bool>(watcher, [run = environment.runElevated] {
            int exitCode = -1;
            return run && run({InternalCommands::kNatRestart}, &exitCode, kWinNatRestartTimeoutMs) && exitCode == 0;
        });
        return;
    }
    // The most specific text available wins: the status message, then the last run's message, then
    // a general sentence. If the process did not complete, the exit code shown is
    // kWinNatInstallNotRun, not one the process returned.
    QString text = applicationProperty("WinNatStatusMessage").toString();
    if (text.isEmpty()) text = applicationProperty("WinNatLastRunMessage").toString();
    if (text.isEmpty()) text = tr("The kernel NAT modules couldn't be loaded.");
    text += tr("\n\nExit code: %1").arg(status);
    NatReadinessDialogs::showSetupFailed(parent, text);
}

// Setting the current value again does nothing, so listeners hear only real changes. The property
// is updated before the signal because shouldShowWinNatPrompt reads the property, not the member.
void MainApp::setWinNatInstallInProgress(bool value) {
    if (winNatInstallInProgress == value) return;
    winNatInstallInProgress = value;
    info(QStringLiteral("WinNAT install in progress state changed: %1").arg(value ? "true" : "false"));
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->setProperty("WinNatInstallInProgress", value);
    }
    emit winNatInstallStateChanged(value);
}

// The saved setting is what maybeShowWinNatPrompt obeys. Disabling also marks the prompt as shown,
// but enabling does not clear that mark, so a prompt already shown or silenced in this run returns
// only after the next start.
void MainApp::setWinNatPromptEnabled(bool value) {
    QSettings().setValue(kWinNatPromptEnabledKey, value);
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->setProperty("WinNatPromptEnabled", value);
    }
    if (!value) winNatPromptShown = true;
    info(QStringLiteral("WinNAT prompt preference updated: %1").arg(value ? "enabled" : "disabled"));
}

// Treats the two tasks differently: a running installation is left to itself, while a running
// re-check is waited for, which can hold shutdown for as long as the check takes.
void MainApp::abandonWinNatWorkflow() {
    if (winNatInstallWatcher) {
        if (winNatInstallWatcher->isRunning())
            info("MainApp: Cancelling WinNAT install background task without blocking shutdown");
        // Disconnected before cancelling, so the finished handler can't open dialogs during
        // shutdown. As that handler would have lowered the in-progress flag, it is lowered here
        // instead.
        winNatInstallWatcher->disconnect(this);
        winNatInstallWatcher->cancel();
        winNatInstallWatcher->deleteLater();
        winNatInstallWatcher = nullptr;
        setWinNatInstallInProgress(false);
    }
    if (winNatRecheckWatcher && winNatRecheckWatcher->isRunning()) {
        info("MainApp: Waiting for WinNAT recheck background task before shutdown");
        // Cancelling only keeps a check that is still queued from starting; QtConcurrent::run
        // can't interrupt one already running, hence the wait.
        winNatRecheckWatcher->cancel();
        winNatRecheckWatcher->waitForFinished();
    }
}
