/*
 * Adapts the application core to the interface the device list is written against.
 */
#pragma once

#include "UI/DeviceList/IDeviceListHost.h"

class MainApp;

// The application core as the device list reads it.
class MainAppDeviceListHost : public IDeviceListHost {
public:
    explicit MainAppDeviceListHost(MainApp* mainApp) : mainApp(mainApp) {}

    QString operationMode() const override;
    bool isTunnelActive() const override;
    bool isTunnelBeingStopped() const override;
    QString activeServerId() const override;
    bool hasClientConfigForServer(const QString& serverId) const override;

private:
    // Not owned and not checked for null, so it must outlive this object.
    MainApp* mainApp;
};
