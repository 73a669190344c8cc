// How the window tells of updates: the banner and badges for every update found, the update dialog for a
// critical one, desktop notifications (tray balloons where the desktop has none) with reminders for one found
// in the background (UpdateNotificationPolicy decides), and the manual check.
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Analytics/UpdateAnalytics.h"
#include "Platform/PlatformNotificationManager.h"
#include "UI/Dialogs/UpdateDialog.h"
#include "UI/Dialogs/UpdateDialogConnection.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Overlays/InApp.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/Updates/UpdateNotificationPolicy.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/UpdateBanner.h"
#include "Update/UpdateManager.h"
#include "Utils/Logger.h"

namespace {

// 240 minutes are the 4 hours that the log lines below spell out as plain text, so a new value
// here needs the same change in those messages.
constexpr int kAutoCheckMinutes = 240;
const char* const kAutoCheckSetting = "autoCheckUpdates";
// Compared with currentScreenName in onUpdateAvailable, so it must stay equal to the name the
// controller uses for that screen; otherwise the policy is told that the user is somewhere else.
const char* const kHelperScreen = "HelperInitializationScreen";
const char* const kDebugVersion = "99.99.99 (debug)";
constexpr int kDebugBannerMs = 10000;

// Both helpers pass the file and line of their own body, so the text of a message has to tell
// which step wrote it.
void logInfo(const QString& message) { Logger::info(message, __FILE__, __LINE__); }
void logWarning(const QString& message) { Logger::warning(message, __FILE__, __LINE__); }

}  // namespace

void UIController::wireUpdates() {
    // Made before attachUpdateManager runs, because onUpdateAvailable uses the policy without a
    // null check. The settings object is a child of the controller and lives as long as it does;
    // the clock goes in as a function, so the time is read at the moment it is called.
    updatePolicy =
        std::make_shared<UpdateNotificationPolicy>(*new QSettings(this), [] { return QDateTime::currentDateTime(); });
    connect(initializationScreen, &HelperInitializationScreen::installUpdateRequested, this, [this] {
        logInfo(QStringLiteral("User requested update installation from initialization screen"));
        onCheckForUpdatesRequested();
    });
    // A click on any tray balloon starts a manual check.
    if (systemTrayManager) {
        connect(systemTrayManager, &SystemTrayManager::notificationClicked, this,
                &UIController::onCheckForUpdatesRequested);
    }
    platformNotificationManager = new PlatformNotificationManager(this);
    platformNotificationManager->requestPermission();
    connect(platformNotificationManager, &PlatformNotificationManager::updateNowClicked, this,
            &UIController::onCheckForUpdatesRequested);
    connect(platformNotificationManager, &PlatformNotificationManager::notificationBodyClicked, this,
            &UIController::onCheckForUpdatesRequested);
    // A notice the desktop would not take is still told, as a balloon.
    connect(platformNotificationManager, &PlatformNotificationManager::notificationFailed, this,
            [this](const QString& version, bool critical) {
                // A critical update is left out because onUpdateAvailable has already opened the
                // dialog for it; a balloon would only tell the same thing twice.
                if (!critical) showUpdateTrayNotice(version);
            });
    if (deviceSettings) {
        connect(deviceSettings, &DeviceSettingsScreen::debugTestUpdateNotificationRequested, this,
                &UIController::onDebugTestUpdateNotificationRequested);
        connect(deviceSettings, &DeviceSettingsScreen::debugTestSnoozeDialogRequested, this,
                &UIController::onDebugTestSnoozeDialogRequested);
        connect(deviceSettings, &DeviceSettingsScreen::debugShowBlockingUpdateOverlayRequested, this,
                &UIController::onDebugShowBlockingUpdateOverlayRequested);
    }
    // The options are moved into the manager, so everything it needs, analytics included, has to
    // be set before it is constructed.
    UpdateManager::Options options = UpdateManager::optionsForThisProgram();
    options.analytics = std::make_shared<Quillmere::Analytics::UpdateAnalytics>(
        Quillmere::Analytics::QuillmereAnalyticsManager::instance());
    attachUpdateManager(new UpdateManager(std::move(options), this));
}

void UIController::attachUpdateManager(UpdateManager* manager) {
    // Removes all connections from the previous manager to the controller, the lambdas below
    // included, since they use the controller as their context. Without this, a replaced manager
    // that still emits would drive the banner alongside the new one.
    if (updateManager) disconnect(updateManager, nullptr, this, nullptr);
    updateManager = manager;
    // The pointer is kept even when the manager is not initialized, which is why the other methods
    // test both the pointer and isInitialized() before they use it.
    if (!updateManager || !updateManager->isInitialized()) {
        logInfo(QStringLiteral("Update system not available (development build)"));
        logInfo(QStringLiteral("Update system not available during initialization (development build)"));
        return;
    }
    // Slots run in the order they were connected: the banner, badges and policy come first, then
    // the start-up screen's own offer. The second handler takes only the version and the critical
    // flag and ignores whether the check ran in the background.
    connect(updateManager, &UpdateManager::updateAvailable, this, &UIController::onUpdateAvailable);
    // Offered on the start-up screen too, which the user may be looking at for a while.
    connect(updateManager, &UpdateManager::updateAvailable, this, [this](const QString& version, bool isCritical) {
        logInfo(
            QStringLiteral("Update detected during initialization: %1 (critical: %2)").arg(version).arg(isCritical));
        if (initializationScreen) initializationScreen->showUpdateAvailable(version, isCritical);
    });
    logInfo(QStringLiteral("Update checking configured for helper initialization screen"));
    connect(updateManager, &UpdateManager::downloadProgress, this, [this](int percentage) {
        if (updateBanner) updateBanner->setDownloadProgress(percentage);
    });
    connect(updateManager, &UpdateManager::updateDownloaded, this, [this] {
        if (updateBanner) updateBanner->setReadyToInstall();
    });
    // Shared by a cancelled download and an update error. The banner's progress decides in
    // onUpdateBannerClicked which page a click opens, so a stale value would lead to the page of a
    // download that has ended.
    const auto clearBannerDownload = [this] {
        if (updateBanner) updateBanner->clearDownloadState();
    };
    connect(updateManager, &UpdateManager::downloadCancelled, this, clearBannerDownload);
    connect(updateManager, &UpdateManager::updateError, this, clearBannerDownload);
    // A setting that was never written reads as true, so checks run until the user turns them off.
    // This read covers the start; later changes arrive through setAutoCheckUpdates.
    if (QSettings().value(kAutoCheckSetting, true).toBool()) {
        updateManager->startAutoCheck(kAutoCheckMinutes);
        logInfo(QStringLiteral("Background update checking enabled (every 4 hours)"));
    } else {
        logInfo(QStringLiteral("Background update checking disabled by user"));
    }
}

UpdateDialog* UIController::getUpdateDialog() const { return updateDialog; }

// The settings screen stores the choice itself; this only starts or stops the checks.
void UIController::setAutoCheckUpdates(bool enabled) {
    // Without a working manager there is nothing to start or stop, so the call ends with a
    // warning.
    if (!updateManager || !updateManager->isInitialized()) {
        Logger::warning(QStringLiteral("Cannot toggle auto-check updates - update system not available"), QString(), 0);
        return;
    }
    if (enabled) {
        updateManager->startAutoCheck(kAutoCheckMinutes);
        logInfo(QStringLiteral("Background update checking enabled by user (every 4 hours)"));
    } else {
        updateManager->stopAutoCheck();
        logInfo(QStringLiteral("Background update checking disabled by user"));
    }
}

// Banner, settings screen and badges are updated before the policy is asked, so they show the
// update even when the policy answers that no popup is due. Only the intrusive part, a dialog or a
// desktop notice, depends on its answer.
void UIController::onUpdateAvailable(const QString& version, bool isCritical, bool isBackgroundCheck) {
    showUpdateBanner(version, isCritical);
    if (deviceSettings) deviceSettings->setUpdateAvailable(true, version);
    setUpdateBadgeVisible(true);
    using Action = UpdateNotificationPolicy::Action;
    // The last argument tells the policy whether the helper start-up screen is showing. The policy
    // may keep state between calls, so ask it once for each update reported.
    switch (updatePolicy->onUpdateAvailable(version, isCritical, isBackgroundCheck,
                                            currentScreenName == QLatin1String(kHelperScreen))) {
        case Action::CriticalDialog: {
            // An open dialog is turned to the new content instead of a second one being opened
            // beside it.
            UpdateDialog* dialog = updateDialog ? updateDialog.data() : createUpdateDialog();
            dialog->showUpdateAvailable(version, true);
            presentUpdateDialog();
            showDesktopUpdateNotice(version, true);
            break;
        }
        case Action::Notice:
            notifyUpdate(version);
            break;
        case Action::ReminderDialog:
            showUpdateReminder(version);
            break;
        // Neither answer needs a step here. A deferred update is fetched from the policy later by
        // replayDeferredUpdatePopup.
        case Action::None:
        case Action::Defer:
            break;
    }
}

void UIController::notifyUpdate(const QString& version) {
    // The balloon is used at once only if no desktop notice could be handed over. If the desktop
    // accepts the notice and fails later, the notificationFailed handler in wireUpdates shows the
    // balloon instead.
    if (!showDesktopUpdateNotice(version, false)) showUpdateTrayNotice(version);
}

// True means that the notice was handed to the platform, not that the user has seen it; a later
// failure comes back as a signal.
bool UIController::showDesktopUpdateNotice(const QString& version, bool critical) {
    if (!platformNotificationManager || !platformNotificationManager->isAvailable()) return false;
    platformNotificationManager->showUpdateNotification(version, critical);
    return true;
}

void UIController::showUpdateTrayNotice(const QString& version) {
    showTrayNotice(tr("Update Available"),
                   tr("Quillmere version %1 is now available.\n\nClick here to download and install.").arg(version));
}

void UIController::showUpdateReminder(const QString& version) {
    UpdateDialog* dialog = updateDialog ? updateDialog.data() : createUpdateDialog();
    // The snooze belongs to the version this reminder is about, not to one shown earlier.
    disconnect(dialog, &UpdateDialog::snoozed, this, nullptr);
    // The version is captured by value, so the snooze is stored for the right update even if the
    // choice is made long after this call. The disconnect above also drops the log-only handler of
    // the debug page, and repeated reminders do not store one choice several times.
    connect(dialog, &UpdateDialog::snoozed, this, [this, version](int days) { updatePolicy->snooze(version, days); });
    dialog->showUpdateReminder(version);
    presentUpdateDialog();
    showDesktopUpdateNotice(version, false);
}

// Takes the update out of the policy and sends it through onUpdateAvailable again as a background
// find. Call it once currentScreenName has left the helper screen, or the policy is told once more
// that this screen is showing. Nothing happens if there is no policy, no deferred update or an
// empty version.
void UIController::replayDeferredUpdatePopup() {
    const auto deferred = updatePolicy ? updatePolicy->takeDeferred() : std::nullopt;
    if (!deferred || deferred->version.isEmpty()) return;
    logInfo(QStringLiteral("Replaying deferred update popup after helper initialization for version %1")
                .arg(deferred->version));
    onUpdateAvailable(deferred->version, deferred->critical, true);
}

void UIController::onCheckForUpdatesRequested() {
    // The user has acted on the update, so the desktop notice is withdrawn first, even if the
    // check then turns out to be unavailable.
    if (platformNotificationManager) platformNotificationManager->clearUpdateNotification();
    if (!updateManager || !updateManager->isInitialized()) {
        // The notice goes on the page the user is looking at, or on the container while the stack
        // has no current page.
        QWidget* host = mainStack && mainStack->currentWidget() ? mainStack->currentWidget() : containerWidget.data();
        InApp::showNoticeBanner(host,
                                tr("Updates are not available in development builds.\n\nTo use auto-updates, please "
                                   "install Quillmere using the official installer from the Quillmere website."),
                                true, false);
        return;
    }
    if (updateDialog) {
        logInfo(QStringLiteral("UIController: Reusing existing UpdateDialog for manual check"));
        updateDialog->show();
        presentUpdateDialog();
        // A second click during a running check only brings the dialog forward; starting again
        // would put two checks behind one dialog.
        if (!updateDialog->hasCheckInProgress()) {
            logInfo(QStringLiteral("UIController: Starting fresh update check in existing UpdateDialog"));
            updateDialog->startManualCheck();
        } else {
            logInfo(QStringLiteral("UIController: Existing UpdateDialog already has an update check in progress"));
        }
        return;
    }
    logInfo(QStringLiteral("UIController: Creating UpdateDialog for manual check"));
    UpdateDialog* dialog = createUpdateDialog();
    logInfo(QStringLiteral("UIController: Calling UpdateDialog::checkForUpdates()"));
    dialog->startManualCheck();
    presentUpdateDialog();
    logInfo(QStringLiteral("UIController: UpdateDialog shown"));
}

void UIController::onUpdateBannerClicked(UpdateBanner::ClickSource source) {
    trackUpdateBannerClick(source);
    // A progress of 0 or more means a download is under way: 0 is one that has just begun, while a
    // negative value means none. At 40 the click opens the download page at 40 percent.
    const bool downloading = updateBanner && updateBanner->progress() >= 0;
    const bool ready = updateBanner && updateBanner->isReadyToInstall();
    // With nothing downloading or ready, a click is an ordinary manual check, which also handles
    // the absent manager. Past this point the banner and the manager both exist, so they are used
    // without further tests.
    if (!(downloading || ready) || !updateManager || !updateManager->isInitialized()) {
        onCheckForUpdatesRequested();
        return;
    }
    if (platformNotificationManager) platformNotificationManager->clearUpdateNotification();
    UpdateDialog* dialog = updateDialog ? updateDialog.data() : createUpdateDialog();
    // Ready is tested first and wins if the banner still reports progress as well.
    if (ready) {
        const QString downloaded = updateManager->downloadedUpdateVersion();
        // The manager knows which version it downloaded; the banner's version stands in only when
        // the manager names none.
        dialog->showReadyToInstall(downloaded.isEmpty() ? updateBanner->version() : downloaded,
                                   updateBanner->isCritical());
    } else {
        dialog->showDownloading(updateBanner->version(), updateBanner->progress(), updateBanner->isCritical());
    }
    presentUpdateDialog();
}

UpdateDialog* UIController::createUpdateDialog() {
    auto* dialog = new UpdateDialog();
    updateDialog = dialog;
    // Before the manager's connections: a choice is reported before the manager acts on it (an install ends the
    // program).
    wireUpdateDialogAnalytics(dialog);
    connectUpdateDialog(dialog, updateManager);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Deletion counts as hidden too, so the banner comes back even if the dialog goes without
    // reporting shownChanged(false). Closing deletes the dialog, so code that keeps it must test
    // updateDialog before each use.
    connect(dialog, &QObject::destroyed, this, [this] {
        updateDialogVisible = false;
        applyUpdateBannerVisibility();
    });
    connect(dialog, &UpdateDialog::shownChanged, this, [this](bool shown) {
        updateDialogVisible = shown;
        applyUpdateBannerVisibility();
    });
    // Over the whole window rather than the stack: a stacked widget offers only its pages to assistive
    // technology, so a sheet inside it and its buttons would not be there.
    if (mainStack && containerWidget) dialog->embedIn(containerWidget);
    return dialog;
}

// A dialog with a window of its own is raised and activated. An embedded one can only be seen
// through the main window, so that window is brought up when it is hidden.
void UIController::presentUpdateDialog() {
    if (!updateDialog) return;
    if (!updateDialog->isEmbedded()) {
        updateDialog->raise();
        updateDialog->activateWindow();
        return;
    }
    // Qt counts a window covered by others as visible, so in that case it stays where it is.
    if (mainStack && mainStack->isVisible() && mainStack->window()->isVisible()) return;
    if (systemTrayManager) systemTrayManager->showWindow();
}

void UIController::showUpdateBanner(const QString& version, bool critical) {
    if (!updateBanner) {
        updateBanner = new UpdateBanner(containerWidget);
        connect(updateBanner, &UpdateBanner::clicked, this, &UIController::onUpdateBannerClicked);
        updateBanner->installEventFilter(this);
        // Index 0 puts the banner above everything else in the window, and stretch 0 leaves the
        // spare height to the other widgets.
        if (auto* layout = containerWidget ? qobject_cast<QVBoxLayout*>(containerWidget->layout()) : nullptr) {
            layout->insertWidget(0, updateBanner, 0);
        }
    }
    updateBanner->setUpdateInfo(version, critical);
    // This flag says that the banner is wanted; whether it is visible also depends on the dialog.
    // With the dialog open it stays hidden now and appears when the dialog closes.
    updateBannerShown = true;
    applyUpdateBannerVisibility();
    logInfo(QStringLiteral("Update banner shown for version %1 (critical: %2)").arg(version, critical ? "YES" : "NO"));
}

// The banner gives way while the update dialog is on screen.
void UIController::applyUpdateBannerVisibility() {
    if (updateBanner) updateBanner->setVisible(updateBannerShown && !updateDialogVisible);
}

void UIController::setUpdateBadgeVisible(bool visible) {
    if (systemTrayManager) systemTrayManager->setUpdateBadge(visible);
    if (!mainStack) return;
    // The search goes through all descendants of each page and takes the first bar found; pages
    // without one are passed over. Only pages in the stack at this moment are reached.
    for (int index = 0; index < mainStack->count(); ++index) {
        if (auto* bar = mainStack->widget(index)->findChild<BottomBar*>()) bar->setBadgeVisible(visible);
    }
}

void UIController::onDebugTestUpdateNotificationRequested() {
    logInfo(QStringLiteral("UIController: Debug - testing platform-native update notification"));
    if (showDesktopUpdateNotice(kDebugVersion, false)) return;
    logWarning(
        QStringLiteral("UIController: Debug - platform notification manager not available, using tray fallback"));
    if (systemTrayManager) {
        systemTrayManager->showNotification(tr("Update Available"),
                                            tr("Quillmere 99.99.99 (debug) is ready to install."));
    }
}

// The reminder page with a snooze that is only logged: the real notice state stays as it is.
void UIController::onDebugTestSnoozeDialogRequested() {
    logInfo(QStringLiteral("UIController: Debug - testing update snooze dialog"));
    UpdateDialog* dialog = updateDialog ? updateDialog.data() : createUpdateDialog();
    // Removes the handler that would store a snooze, so a choice on this page leaves the policy
    // alone. showUpdateReminder puts the storing handler back when a real reminder comes.
    disconnect(dialog, &UpdateDialog::snoozed, this, nullptr);
    connect(dialog, &UpdateDialog::snoozed, this,
            [](int days) { logInfo(QStringLiteral("UIController: Debug - snooze selected: %1 day(s)").arg(days)); });
    dialog->showUpdateReminder(kDebugVersion);
    presentUpdateDialog();
}

void UIController::onDebugShowBlockingUpdateOverlayRequested() {
    logInfo(QStringLiteral("UIController: Debug - previewing update banner (critical)"));
    showUpdateBanner(kDebugVersion, true);
    // Each preview hides the banner ten seconds after its own request.
    auto* timer = new QTimer(this);
    timer->setObjectName(kBannerPreviewTimerName);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        // Deleted later rather than at once, because the timer is still emitting the signal that
        // runs this handler.
        timer->deleteLater();
        if (!updateBanner) return;
        // Cleared before hiding, otherwise the next applyUpdateBannerVisibility, for example when
        // the dialog closes, would bring the banner back.
        updateBannerShown = false;
        updateBanner->hide();
        logInfo(QStringLiteral("Update banner hidden"));
        logInfo(QStringLiteral("UIController: Debug - update banner auto-hidden"));
    });
    timer->start(kDebugBannerMs);
}
