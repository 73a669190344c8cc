#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

#include "ConnectionGate.h"
#include "SignInThrottle.h"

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

    ConnectionLimits connectionLimits;
    SignInThrottle::Limits signInLimits;

    // Account links one account may ask for a minute: each is a code written to the database.
    int oneTimeLinksPerMinute = 5;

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
    qint64 relayOfferMs = 30000;  // an offer no datagram used within this long is withdrawn
    // With a range of 1000 ports, one address (however many accounts it signs up) holds at most 32 of
    // its 500 sessions.
    int relaySessionsPerUser = 16;
    int relaySessionsPerAddress = 32;
    // Private, loopback and relay-local sources are refused unless a lab turns this on.
    bool relayAllowNonPublicSources = false;

    // The update feed's releases files and packages; "updates" in the state directory unless given.
    QString updateFolder;

    qint64 reportLimitBytes = 50LL * 1024 * 1024;
    int reportsPerUser = 200;
    qint64 reportAccountQuotaBytes = 256LL * 1024 * 1024;    // all reports of one user
    qint64 reportDiskQuotaBytes = 2LL * 1024 * 1024 * 1024;  // all reports of all users together
    qint64 reportMinAgeSeconds = 3600;                       // a report stays this long whoever needs room
    qint64 uploadsInFlightBytes = 256LL * 1024 * 1024;       // report bodies of all callers under way at once

    // Analytics ingestion ("/track", "/engage") runs only when its project tokens are given.
    QStringList analyticsTokens;
    int analyticsRequestsPerMinute = 120;            // per caller
    qint64 analyticsMaxBytes = 512LL * 1024 * 1024;  // the analytics database
    qint64 analyticsKeepSeconds = 90LL * 24 * 3600;  // how long events are kept

    // Parses the command line; on failure writes the reason to error and returns nothing.
    static std::optional<ServiceSettings> fromArguments(const QStringList& arguments, QString& error);
};

}  // namespace DevService
