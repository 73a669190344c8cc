#include "UI/MainAppSettingsSource.h"

#include <QCoreApplication>

#include "ISession.h"
#include "MainApp.h"
#include "Signalling/AuthManager.h"

QString MainAppSettingsSource::operationMode() const { return app.getOperationMode(); }

QString MainAppSettingsSource::deviceName() const { return app.getDeviceName(); }

QString MainAppSettingsSource::deviceLocation() const { return app.getDeviceLocation(); }

std::optional<QString> MainAppSettingsSource::userDisplayName() const {
    const ISession* session = app.getSession();
    const AuthManager* tokens = session ? session->tokenHolder() : nullptr;
    if (!tokens) return std::nullopt;
    return tokens->getUserDisplayName();
}

bool MainAppSettingsSource::isLoggedIn() const { return app.getSession() && app.getSession()->isLoggedIn(); }

bool MainAppSettingsSource::openAccountManagement(QString* errorOut) {
    // The one-time link to the account page is not offered by the application core yet.
    if (errorOut)
        *errorOut = QCoreApplication::translate("DeviceSettingsScreen",
                                                "Unable to open the account page. Please try "
                                                "again.");
    return false;
}
