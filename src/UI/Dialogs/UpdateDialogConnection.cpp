/*
 * Ties one dialog to one manager: state and errors flow from the manager's signals into the
 * dialog's slots, and the user's requests flow back as calls on the manager. Qt drops these
 * connections when either object is destroyed. Call it once for each pair, because a second call
 * would connect everything again and deliver each signal twice.
 */
#include "UI/Dialogs/UpdateDialogConnection.h"

#include <QPointer>

#include "UI/Dialogs/UpdateDialog.h"
#include "Update/UpdateManager.h"

void connectUpdateDialog(UpdateDialog* dialog, UpdateManager* manager) {
    if (!dialog || !manager) return;
    // This is a stored callback, not a connection, so Qt does not remove it when the manager dies;
    // the QPointer then reads null and the notes come back empty.
    dialog->setReleaseNotesSource(
        [manager = QPointer<UpdateManager>(manager)] { return manager ? manager->releaseNotes() : QString(); });
    QObject::connect(
        manager, &UpdateManager::updateAvailable, dialog,
        [dialog](const QString& version, bool isCritical) { dialog->onUpdateAvailable(version, isCritical); });
    QObject::connect(manager, &UpdateManager::updateCheckInProgress, dialog, &UpdateDialog::onUpdateCheckInProgress);
    QObject::connect(manager, &UpdateManager::noUpdateAvailable, dialog, &UpdateDialog::onNoUpdateAvailable);
    QObject::connect(manager, &UpdateManager::updateDownloaded, dialog, &UpdateDialog::onUpdateDownloaded);
    QObject::connect(manager, &UpdateManager::updateApplying, dialog, &UpdateDialog::onUpdateApplying);
    QObject::connect(manager, &UpdateManager::updateError, dialog, &UpdateDialog::onUpdateError);
    QObject::connect(manager, &UpdateManager::downloadProgress, dialog, &UpdateDialog::onDownloadProgress);
    QObject::connect(manager, &UpdateManager::downloadCancelled, dialog, &UpdateDialog::onDownloadCancelled);

    // The lambda supplies an argument the signal does not carry; with the manager as context
    // object, it cannot run after the manager is gone.
    QObject::connect(dialog, &UpdateDialog::checkRequested, manager, [manager] { manager->checkForUpdates(false); });
    QObject::connect(dialog, &UpdateDialog::downloadRequested, manager, &UpdateManager::downloadUpdate);
    QObject::connect(dialog, &UpdateDialog::cancelDownloadRequested, manager, &UpdateManager::cancelDownload);
    QObject::connect(dialog, &UpdateDialog::installRequested, manager, &UpdateManager::applyUpdate);
}
