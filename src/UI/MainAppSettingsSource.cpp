/*
 * Passes the settings screen's questions and its one action on to the application core, keeping no
 * copy of any value.
 */
#include "UI/MainAppSettingsSource.h"

#include "ISession.h"
#include "MainApp.h"
#include "Signalling/AuthManager.h"

QString MainAppSettingsSource::operationMode() const { return app.getOperationMode(); }

QString MainAppSettingsSource::deviceName() const { return app.getDeviceName(); }

QString MainAppSettingsSource::deviceLocation() const { return app.getDeviceLocation(); }

// No value means there is no session or no token holder to ask; a name that is present may still
// be empty.
std::optional<QString> MainAppSettingsSource::userDisplayName() const {
    const ISession* session = app.getSession();
    const AuthManager* tokens = session ? session->tokenHolder() : nullptr;
    if (!tokens) return std::nullopt;
    return tokens->getUserDisplayName();
}

bool MainAppSettingsSource::isLoggedIn() const { return app.getSession() && app.getSession()->isLoggedIn(); }

void MainAppSettingsSource::openAccountManagement(std::function<void(bool opened, const QString& failure)> done) {
    app.openAccountManagement(std::move(done));
}
