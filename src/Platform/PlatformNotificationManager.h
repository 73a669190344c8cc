#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <memory>

namespace Os {
class DesktopNotifications;
}

// The desktop's own notifications for update announcements. Where no notification service answers, it
// reports itself unavailable (or, for a notice the service refuses, notificationFailed), and the window
// shows a tray balloon instead. One update notice at a time: a newer one replaces it.
class PlatformNotificationManager : public QObject {
    Q_OBJECT

public:
    explicit PlatformNotificationManager(QObject* parent = nullptr);
    PlatformNotificationManager(const QDBusConnection& bus, QObject* parent = nullptr);
    ~PlatformNotificationManager() override;

    bool isAvailable() const;
    void showUpdateNotification(const QString& version, bool critical);
    void clearUpdateNotification();
    // Desktop notifications need no permission: granted at once, before this returns.
    void requestPermission();

signals:
    void updateNowClicked();
    void remindLaterClicked();
    void notificationBodyClicked();
    void permissionGranted(bool granted);
    // The service did not take the notice for this version.
    void notificationFailed(const QString& version, bool critical);

private:
    struct PendingNotice {
        QString version;
        bool critical = false;
        bool cleared = false;  // withdrawn while on its way: closed as soon as its id is known
    };

    void onShown(quint64 request, quint32 id);
    void onFailed(quint64 request, const QString& error);
    void onActionInvoked(quint32 id, const QString& actionKey);

    std::unique_ptr<Os::DesktopNotifications> service;
    QHash<quint64, PendingNotice> pending;
    quint32 shownId = 0;
};
