/*
 * Turns update announcements into desktop notices and the user's clicks on them into Qt signals. A
 * notice goes by two numbers: show() returns a request number at once, and the service's id
 * follows later with the shown signal, unless failed comes instead. Until then the notice waits in
 * pending; afterwards shownId is what refers to it. Withdrawing a notice therefore has to deal
 * with both places, and a click counts only while its id equals shownId.
 */
#include "Platform/PlatformNotificationManager.h"

#include "Os/DesktopNotifications.h"
#include "Utils/Logger.h"

namespace {

// These keys travel with the button labels and come back in onActionInvoked. By the desktop
// notification convention, "default" is a click on the notice itself.
const char* const kOpenAction = "default";
const char* const kUpdateNowAction = "update-now";
const char* const kRemindLaterAction = "remind-later";

}  // namespace

PlatformNotificationManager::PlatformNotificationManager(QObject* parent)
    : PlatformNotificationManager(QDBusConnection::sessionBus(), parent) {}

PlatformNotificationManager::PlatformNotificationManager(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), service(std::make_unique<Os::DesktopNotifications>(bus, QStringLiteral("Quillmere"))) {
    connect(service.get(), &Os::DesktopNotifications::shown, this, &PlatformNotificationManager::onShown);
    connect(service.get(), &Os::DesktopNotifications::failed, this, &PlatformNotificationManager::onFailed);
    connect(service.get(), &Os::DesktopNotifications::actionInvoked, this,
            &PlatformNotificationManager::onActionInvoked);
    // A closed id must not be named as the notice to replace or be closed again. The comparison
    // keeps the end of some other notice from clearing the current id.
    connect(service.get(), &Os::DesktopNotifications::closed, this, [this](quint32 id) {
        if (id == shownId) shownId = 0;
    });
    Logger::info(QStringLiteral("PlatformNotification: desktop notifications through the session bus's "
                                "notification service; without one callers use the system-tray balloon"),
                 __FILE__, __LINE__);
}

PlatformNotificationManager::~PlatformNotificationManager() = default;

bool PlatformNotificationManager::isAvailable() const { return service->hasService(); }

void PlatformNotificationManager::showUpdateNotification(const QString& version, bool critical) {
    // The version comes from the feed, and the service may read the body as markup.
    const QString shownVersion = version.toHtmlEscaped();
    Os::DesktopNotifications::Notice notice;
    notice.summary = critical ? tr("Critical Update Available") : tr("Update Available");
    notice.body = critical
                      ? tr("Quillmere version %1 is a critical update and should be installed now.").arg(shownVersion)
                      : tr("Quillmere version %1 is now available.").arg(shownVersion);
    // The list alternates key and label, so a button is always added as a pair.
    notice.actions = {kOpenAction, tr("Open"), kUpdateNowAction, tr("Update Now")};
    if (!critical) notice.actions << kRemindLaterAction << tr("Remind Me Later");
    notice.critical = critical;
    notice.replacesId = shownId;
    // The unescaped version is kept, because notificationFailed hands it back to the callers.
    pending.insert(service->show(notice), {version, critical});
}

void PlatformNotificationManager::clearUpdateNotification() {
    // Notices still on their way have no id to close yet; the mark makes onShown close them.
    for (PendingNotice& notice : pending) notice.cleared = true;
    if (shownId == 0) return;
    service->close(shownId);
    // Reset here without waiting for the closed signal, so that a late click on the withdrawn
    // notice is ignored.
    shownId = 0;
}

void PlatformNotificationManager::requestPermission() { emit permissionGranted(true); }

void PlatformNotificationManager::onShown(quint64 request, quint32 id) {
    // Taking the entry out settles the request, so pending holds just the notices still without an
    // answer.
    const PendingNotice notice = pending.take(request);
    if (notice.cleared) {
        service->close(id);
        return;
    }
    shownId = id;
}

void PlatformNotificationManager::onFailed(quint64 request, const QString& error) {
    const PendingNotice notice = pending.take(request);
    Logger::warning(QStringLiteral("PlatformNotification: the notification service did not show the update notice "
                                   "for %1: %2")
                        .arg(notice.version, error),
                    __FILE__, __LINE__);
    // A notice withdrawn in the meantime is logged but not signalled, or the window would announce
    // it after all.
    if (!notice.cleared) emit notificationFailed(notice.version, notice.critical);
}

void PlatformNotificationManager::onActionInvoked(quint32 id, const QString& actionKey) {
    if (id == 0 || id != shownId) return;  // another program's notice, or one already withdrawn
    if (actionKey == QLatin1String(kOpenAction)) {
        emit notificationBodyClicked();
    } else if (actionKey == QLatin1String(kUpdateNowAction)) {
        emit updateNowClicked();
    } else if (actionKey == QLatin1String(kRemindLaterAction)) {
        emit remindLaterClicked();
    }
}
