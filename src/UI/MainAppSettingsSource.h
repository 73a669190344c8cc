/*
 * Lets the settings screen work against an interface instead of the application core itself.
 */
#pragma once

#include "UI/Settings/IDeviceSettingsSource.h"

class MainApp;

// The settings screen's view of the application core.
class MainAppSettingsSource : public IDeviceSettingsSource {
public:
    explicit MainAppSettingsSource(MainApp& app) : app(app) {}

    QString operationMode() const override;
    QString deviceName() const override;
    QString deviceLocation() const override;
    std::optional<QString> userDisplayName() const override;
    bool isLoggedIn() const override;
    void openAccountManagement(std::function<void(bool opened, const QString& failure)> done) override;

private:
    // A reference held for this object's whole life: the core must outlive it.
    MainApp& app;
};
