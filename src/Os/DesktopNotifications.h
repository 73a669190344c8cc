#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

class QDBusPendingCallWatcher;

// Windows toast notifications: the desktop's notification service (org.freedesktop.Notifications) over a
// session bus. Nothing here waits on the service: a notice is sent and its id or failure comes back as a
// signal; only the question whether a service is there asks the bus itself, bounded by kQueryTimeoutMs.
namespace Os {

class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    struct Notice {
        QString summary;
        QString body;  // the service may read it as markup: escape outside text
        // Pairs of action key and label; the key "default" is a click on the notice itself.
        QStringList actions;
        bool critical = false;
        quint32 replacesId = 0;  // an earlier notice this one takes the place of, 0 for none
    };

    static constexpr int kQueryTimeoutMs = 500;
    static constexpr int kNotifyTimeoutMs = 5000;

    DesktopNotifications(const QDBusConnection& bus, const QString& appName, QObject* parent = nullptr);

    // A notification service runs on the bus or the bus can start one.
    bool hasService() const;
    // Returns the number of this request, which its shown or failed signal carries.
    quint64 show(const Notice& notice);
    void close(quint32 id);

signals:
    void shown(quint64 request, quint32 id);
    void failed(quint64 request, const QString& error);
    void actionInvoked(quint32 id, const QString& actionKey);
    void closed(quint32 id);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    bool busAnswers(const QString& method, const QVariantList& arguments, QVariant& answer) const;

    QDBusConnection bus;
    QString appName;
    quint64 lastRequest = 0;
};

}  // namespace Os
