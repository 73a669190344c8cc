/*
 * Plays a notification service on a private bus connection, with the object that answers calls
 * living on its own thread. Calls from the bus arrive on that thread and fill the records under
 * the object's mutex, while the test reads copies of them through the wrapper under the same
 * mutex. Clicks travel the other way: they are queued to the service thread and leave as bus
 * signals. A test calls settle() to wait until such traffic has reached its session bus
 * connection.
 */
#pragma once

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <memory>

// The desktop's notification service (org.freedesktop.Notifications) as far as notices, their actions and
// their closing go. It records what it is asked, can refuse notices, and plays the user's clicks. Served from
// a thread of its own.
struct RecordedNotice {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    uint id = 0;
};

class StandInNotificationServiceObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Guards the records, the refusal switch and the id counter, which the service thread and the
    // test's thread share.
    mutable QMutex mutex;
    QList<RecordedNotice> notices;
    QList<uint> closedIds;
    bool refuse = false;

public slots:
    // A new notice takes the next id, starting at 1, and a replacement keeps the id it names.
    // Replacing notice 1 therefore appends a second record with id 1, and the next new notice gets
    // 2. A refused call is not recorded and uses up no id; its caller gets the error reply, not
    // the 0.
    uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int) {
        QMutexLocker lock(&mutex);
        if (refuse) {
            sendErrorReply(QDBusError::Failed, "notices are switched off");
            return 0;
        }
        const uint id = replacesId != 0 ? replacesId : ++lastId;
        notices.append({appName, replacesId, summary, body, actions, hints, id});
        return id;
    }
    void CloseNotification(uint id) {
        {
            QMutexLocker lock(&mutex);
            closedIds.append(id);
        }
        // Emitted after the lock is released, because a directly connected slot that reads the
        // records would otherwise deadlock on this non-recursive mutex. The id is not checked
        // against the notices; 3 is the specification's reason for a notice closed by this call.
        emit NotificationClosed(id, 3);
    }
    QStringList GetCapabilities() { return {"actions", "body"}; }
    void click(uint id, const QString& actionKey) { emit ActionInvoked(id, actionKey); }

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    uint lastId = 0;
};

class StandInNotificationService {
public:
    explicit StandInNotificationService(const QString& busAddress)
        : connection(QDBusConnection::connectToBus(busAddress, "stand-in-notifications")) {
        // The object is exported before the name is claimed, so a client that sees the name finds
        // the object behind it.
        connection.registerObject("/org/freedesktop/Notifications", service.get(),
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        registered = connection.registerService("org.freedesktop.Notifications");
        service->moveToThread(&thread);
        thread.start();
    }
    ~StandInNotificationService() {
        connection.unregisterService("org.freedesktop.Notifications");
        connection.unregisterObject("/org/freedesktop/Notifications");
        // The object must be deleted on the thread it lives on, so ownership is released and the
        // deletion is queued there before the thread is told to quit. Waiting is required because
        // destroying a running QThread aborts the process.
        service.release()->deleteLater();
        thread.quit();
        thread.wait();
        QDBusConnection::disconnectFromBus("stand-in-notifications");
    }
    StandInNotificationService(const StandInNotificationService&) = delete;
    StandInNotificationService& operator=(const StandInNotificationService&) = delete;

    QList<RecordedNotice> notices() const {
        QMutexLocker lock(&service->mutex);
        return service->notices;
    }
    QList<uint> closedIds() const {
        QMutexLocker lock(&service->mutex);
        return service->closedIds;
    }
    void setRefusing(bool refusing) {
        QMutexLocker lock(&service->mutex);
        service->refuse = refusing;
    }
    // The user pressed an action of a notice ("default" is the notice itself).
    void click(uint id, const QString& actionKey) {
        // Blocks until the slot has run on the service thread, so the signal has been emitted on
        // return, though the client may not have handled it yet. Calling this from the service
        // thread would deadlock.
        QMetaObject::invokeMethod(service.get(), "click", Qt::BlockingQueuedConnection, Q_ARG(uint, id),
                                  Q_ARG(QString, actionKey));
    }

    // The service answers in order: once a later call from this process's session bus connection has come
    // back, every earlier answer and signal to it is delivered.
    static void settle() {
        QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "GetCapabilities"),
            QDBus::Block, 5000);
        // The blocking call runs no event loop, so signals that arrived meanwhile are still queued
        // for this thread and are delivered here.
        QCoreApplication::processEvents();
    }

    bool registered = false;

private:
    QDBusConnection connection;
    std::unique_ptr<StandInNotificationServiceObject> service = std::make_unique<StandInNotificationServiceObject>();
    QThread thread;
};
