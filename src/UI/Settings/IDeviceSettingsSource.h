#pragma once

#include <QString>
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
    // Opens the account page in the browser; false with a text for the user when it cannot.
    virtual bool openAccountManagement(QString* errorOut) = 0;
};
