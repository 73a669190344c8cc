// The device's name and location as the user sets them in the settings.
#include <QSettings>

#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/ContactHandler.h"

using namespace MainAppLog;

void MainApp::setDeviceName(const QString& name) {
    if (name == deviceName) return;
    deviceName = name;
    QSettings().setValue("deviceName", name);
    // Offline, the next mode announcement carries the name instead.
    if (contactHandler) contactHandler->sendDeviceNameUpdate(name);
    info(QStringLiteral("MainApp: Device name set to %1").arg(name));
    emit deviceNameChanged(name);
}

void MainApp::setDeviceLocation(const QString& location) {
    if (location == deviceLocation) return;
    deviceLocation = location;
    QSettings().setValue("deviceLocation", location);
    emit deviceLocationChanged(location);
}
