#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

namespace DevService {

// Everything the service takes from its command line. Addresses, ports and lifetimes are deployment
// values: nothing here is fixed in code beyond a default.
struct ServiceSettings {
    QString stateDirectory;
    QString databaseUrl;  // empty: SQLite in the state directory

    QString tlsCertificatePath;
    QString tlsKeyPath;
    QHostAddress httpsAddress{QHostAddress::Any};
    quint16 httpsPort = 8443;
    QString publicBaseUrl;  // base of the one-time account links; main derives it from the listener when empty

    // Plain HTTP for the development back end and the test-control API, both on loopback only and
    // only when asked for (port 0: any free port).
    std::optional<quint16> developmentHttpPort;
    std::optional<quint16> controlPort;

    qint64 accessTokenSeconds = 3600;
    qint64 refreshTokenSeconds = 30LL * 24 * 3600;
    bool rotateRefreshTokens = false;
    bool closeLinksAtTokenExpiry = false;

    qint64 linkIdleMs = 90000;
    qint64 pendingRequestMs = 60000;

    QHostAddress relayBindAddress{QHostAddress::AnyIPv4};
    QString relayHost;  // "proxy_host" sent to devices (an IPv4 literal both sides reach)
    quint16 relayFirstPort = 40000;
    quint16 relayLastPort = 40999;
    qint64 relayIdleMs = 120000;
    qint64 relayRoamingMs = 30000;  // a side silent this long may come back from another host
    int relaySessionsPerUser = 16;

    qint64 reportLimitBytes = 50LL * 1024 * 1024;
    int reportsPerUser = 200;

    // Analytics ingestion ("/track", "/engage") runs only when its project tokens are given.
    QStringList analyticsTokens;

    // Parses the command line; on failure writes the reason to error and returns nothing.
    static std::optional<ServiceSettings> fromArguments(const QStringList& arguments, QString& error);
};

}  // namespace DevService
