#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QThread>
#include <memory>

// The desktop's settings portal as far as the colour scheme goes, served from a thread of its own so the
// GUI thread may block on a call to it.
class StandInSettingsPortalObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint scheme = 0;

public slots:
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        if (nameSpace == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
    void announce(uint newScheme) {
        scheme = newScheme;
        emit SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(newScheme));
    }

signals:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};

class StandInSettingsPortal {
public:
    StandInSettingsPortal(const QString& busAddress, uint initialScheme)
        : connection(QDBusConnection::connectToBus(busAddress, "stand-in-portal")) {
        qRegisterMetaType<QDBusVariant>();
        portal->scheme = initialScheme;
        connection.registerObject("/org/freedesktop/portal/desktop", portal.get(),
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        registered = connection.registerService("org.freedesktop.portal.Desktop");
        portal->moveToThread(&thread);
        thread.start();
    }
    ~StandInSettingsPortal() {
        connection.unregisterService("org.freedesktop.portal.Desktop");
        connection.unregisterObject("/org/freedesktop/portal/desktop");
        // Deleted on its own thread, where its signals live.
        portal.release()->deleteLater();
        thread.quit();
        thread.wait();
        QDBusConnection::disconnectFromBus("stand-in-portal");
    }
    // 1 prefers dark, 0 no preference, 2 prefers light.
    void announce(uint scheme) {
        QMetaObject::invokeMethod(portal.get(), "announce", Qt::BlockingQueuedConnection, Q_ARG(uint, scheme));
    }

    bool registered = false;

private:
    QDBusConnection connection;
    std::unique_ptr<StandInSettingsPortalObject> portal = std::make_unique<StandInSettingsPortalObject>();
    QThread thread;
};
