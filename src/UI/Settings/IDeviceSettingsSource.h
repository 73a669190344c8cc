#pragma once

#include <QString>
#include <functional>
#include <optional>

// What the settings screen reads of the application core; the host hands it one, tests a fake.
class IDeviceSettingsSource {
public:
    virtual ~IDeviceSettingsSource() = default;

    // "client" or "server".
    virtual QString operationMode() const = 0;
    virtual QString deviceName() const = 0;
    virtual QString deviceLocation() const = 0;
    // No value while there is no session holder at all.
    virtual std::optional<QString> userDisplayName() const = 0;
    virtual bool isLoggedIn() const = 0;
    // Opens the account page in the browser; answers later, with a text for the user when it could not.
    virtual void openAccountManagement(std::function<void(bool opened, const QString& failure)> done) = 0;
};
