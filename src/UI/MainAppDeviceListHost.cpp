/*
 * Answers the device list's questions by passing each one straight to the application core;
 * nothing is cached, so an answer is as current as the core's own.
 */
#include "UI/MainAppDeviceListHost.h"

#include "MainApp.h"

QString MainAppDeviceListHost::operationMode() const { return mainApp->getOperationMode(); }
bool MainAppDeviceListHost::isTunnelActive() const { return mainApp->isTunnelActive(); }
bool MainAppDeviceListHost::isTunnelBeingStopped() const { return mainApp->isTunnelBeingStopped(); }
QString MainAppDeviceListHost::activeServerId() const { return mainApp->getActiveServerId(); }
bool MainAppDeviceListHost::hasClientConfigForServer(const QString& serverId) const {
    return mainApp->hasClientConfigForServer(serverId);
}
