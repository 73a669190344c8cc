/*
 * Sends notices to the desktop's notification service and turns its answers into Qt signals.
 * show() numbers a request and returns at once; the reply later yields shown() with the service's
 * id, or failed(). That id is what close(), replacesId and the later actionInvoked() and closed()
 * signals refer to, so a caller has to link request number and id when shown() arrives.
 */
#include "Os/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace Os {

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;
constexpr int kServerDefaultExpiry = -1;

}  // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection& bus, const QString& appName, QObject* parent)
    : QObject(parent), bus(bus), appName(appName) {
    // Connecting by the well-known name takes these signals only from the service that owns it.
    this->bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    this->bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onNotificationClosed(uint, uint)));
}

// Asks the bus daemon, not the notification service, so the question does not start the service.
// The answer is left untouched when this returns false.
bool DesktopNotifications::busAnswers(const QString& method, const QVariantList& arguments, QVariant& answer) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    call.setArguments(arguments);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kQueryTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    answer = reply.arguments().constFirst();
    return true;
}

bool DesktopNotifications::hasService() const {
    if (!bus.isConnected()) return false;
    QVariant answer;
    // A running service need not be activatable, nor an activatable one running, so both are
    // asked. With two bounded calls the wait can reach about 1000 ms.
    if (busAnswers("NameHasOwner", {QString(kService)}, answer) && answer.toBool()) return true;
    return busAnswers("ListActivatableNames", {}, answer) && answer.toStringList().contains(kService);
}

quint64 DesktopNotifications::show(const Notice& notice) {
    // Counting starts at 1, so 0 is free to mean no request.
    const quint64 request = ++lastRequest;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The urgency hint has to travel as a byte, which is why the constants are uchar and not int.
    const QVariantMap hints{
        {"urgency", QVariant::fromValue(notice.critical ? kUrgencyCritical : kUrgencyNormal)},
        {"desktop-entry", appName.toLower()},
    };
    call << appName << notice.replacesId << QString() << notice.summary << notice.body << notice.actions << hints
         << kServerDefaultExpiry;
    // The reply is delivered through the event loop, so the caller holds the request number before
    // either signal fires. As a child of this object, a pending watcher is destroyed with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<uint> reply = *finished;
        finished->deleteLater();
        if (reply.isError()) {
            emit failed(request, reply.error().message());
        } else {
            emit shown(request, reply.value());
        }
    });
    return request;
}

void DesktopNotifications::close(quint32 id) {
    // The reply is ignored; closed() is emitted when the service announces the closing.
    bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) { emit actionInvoked(id, actionKey); }

// The id is not compared with those from shown(), so receivers must pick out their own.
void DesktopNotifications::onNotificationClosed(uint id, uint) { emit closed(id); }

}  // namespace Os
