#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace DevService {

// The records the service keeps; all of them survive a restart.

struct User {
    QString id;  // "sub": UUIDv5 of the lower-cased e-mail
    QString email;
    QString passwordHash;  // Argon2id, libsodium's string form
    qint64 created = 0;
};

struct Session {
    QString id;
    QString userId;
    QString refreshHash;  // SHA-256 of the refresh token; the token itself is never stored
    qint64 refreshExpires = 0;
    qint64 accessGeneration = 0;  // access tokens of an older generation count as expired
    bool revoked = false;
};

struct Device {
    QString id;  // as the program sent it, byte for byte
    QString userId;
    QString name;
    QString mode;              // last announced "new_mode"
    QJsonObject announcement;  // last VPN_DEVICE_MODE_UPDATE payload, whole
    QString location;          // per-device configuration
    std::optional<double> latitude;
    std::optional<double> longitude;
    QString publicIpOverride;  // per-device configuration for lab topologies
    QString lastPeerAddress;   // address of its latest link
    qint64 created = 0;

    bool isServer() const { return mode == QLatin1String("server"); }
};

struct Grant {
    QString serverId;
    QString clientId;
    QString publicKey;
    QString clientAddress;
};

struct DomainRules {
    QString deviceId;
    QJsonArray rules;
    bool allowAllByDefault = false;
};

struct ReportRecord {
    QString id;
    QString userId;
    QString deviceId;
    QString triggerType;
    QString appVersion;
    QString notes;
    QString storedName;
    qint64 size = 0;
    qint64 created = 0;
    // The network it came from and the places around it (networkAndSite), narrowest first; known while the service
    // runs, not stored.
    QStringList places;
};

struct OneTimeCode {
    QString codeHash;
    QString userId;
    QString redirect;
    qint64 expires = 0;
    qint64 created = 0;  // the order codes were made in: a later code has a larger number
};

}  // namespace DevService
