#include "ServiceSettings.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace DevService {
namespace {

template <typename Port>
bool readPort(const QCommandLineParser& parser, const QString& name, Port& port, QString& error) {
    if (!parser.isSet(name)) return true;
    bool ok = false;
    const uint value = parser.value(name).toUInt(&ok);
    if (!ok || value > 65535) {
        error = QStringLiteral("--%1 must be a port number").arg(name);
        return false;
    }
    port = static_cast<quint16>(value);
    return true;
}

bool readAtLeast(const QCommandLineParser& parser, const QString& name, qint64 minimum, qint64& value, QString& error) {
    if (!parser.isSet(name)) return true;
    bool ok = false;
    const qint64 parsed = parser.value(name).toLongLong(&ok);
    if (!ok || parsed < minimum) {
        error = minimum > 0 ? QStringLiteral("--%1 must be a positive number").arg(name)
                            : QStringLiteral("--%1 must be a number of at least %2").arg(name).arg(minimum);
        return false;
    }
    value = parsed;
    return true;
}

bool readPositive(const QCommandLineParser& parser, const QString& name, qint64& value, QString& error) {
    return readAtLeast(parser, name, 1, value, error);
}

}  // namespace

std::optional<ServiceSettings> ServiceSettings::fromArguments(const QStringList& arguments, QString& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quillmere web service"));
    parser.addHelpOption();
    const QList<QCommandLineOption> options = {
        {"state-dir", "State directory (database, reports).", "dir"},
        {"database-url", "postgresql://user:password@host:port/name instead of SQLite.", "url"},
        {"tls-cert", "PEM certificate chain for HTTPS and wss.", "file"},
        {"tls-key", "PEM private key for HTTPS and wss.", "file"},
        {"https-address", "Address of the HTTPS listener.", "address"},
        {"https-port", "Port of the HTTPS listener.", "port"},
        {"public-url", "Base URL devices and browsers use.", "url"},
        {"http-port", "Plain HTTP port on loopback for the development back end.", "port"},
        {"control-port", "Test-control API port on loopback.", "port"},
        {"connections-per-address", "Open connections one source address may hold.", "count"},
        {"connections-per-network",
         "Open connections one IPv4 /24 or IPv6 /56 may hold (at most an eighth of the whole; an IPv4 /16 or IPv6 "
         "/48 twice as many, an IPv6 /32 four times).",
         "count"},
        {"max-connections",
         "Open connections of the whole service (kept within the descriptor limit, raised to its hard limit at "
         "start; an eighth kept for networks holding fewer than four; connections between two requests are closed "
         "for new callers when it nears).",
         "count"},
        {"handshakes-per-address", "TLS handshakes one source address may have under way.", "count"},
        {"handshake-ms", "Time limit of a TLS handshake.", "ms"},
        {"http-idle-ms", "Close an HTTP connection after this long without bytes in either direction.", "ms"},
        {"request-ms", "Time limit of a request's head and small body from its first byte (408 beyond).", "ms"},
        {"upload-min-bytes-per-second", "Rate a log report's body must keep in every window (408 below).", "bytes"},
        {"upload-rate-window-ms", "Window over which a log report's rate is checked.", "ms"},
        {"upload-deadline-ms", "Time limit of a log report's body (408 beyond).", "ms"},
        {"upload-due-bytes-per-second",
         "Rate a log report's body is due at: its time limit is the request's and its length's at this rate (within "
         "--upload-deadline-ms), and when the bytes under way are full the report furthest behind it is cut.",
         "bytes"},
        {"access-seconds", "Access token lifetime.", "seconds"},
        {"refresh-seconds", "Refresh token lifetime.", "seconds"},
        {"rotate-refresh-tokens", "Issue a new refresh token on every renewal."},
        {"close-at-expiry", "Close links with 4401 when their access token expires."},
        {"link-idle-ms", "Close a link after this long without frames.", "ms"},
        {"pending-request-ms", "Refuse an unanswered connection request after this long.", "ms"},
        {"relay-bind", "Address the relay sockets bind to.", "address"},
        {"relay-host", "Relay address sent to devices (IPv4).", "address"},
        {"relay-ports", "Relay port range first-last.", "range"},
        {"relay-idle-ms", "End a relay session after this long without datagrams.", "ms"},
        {"relay-offer-ms", "Withdraw a relay offer no datagram used within this long.", "ms"},
        {"relay-sessions-per-user", "Relay sessions one account may hold.", "count"},
        {"relay-sessions-per-address", "Relay sessions the clients at one address may hold.", "count"},
        {"relay-private-sources",
         "Learn relay sides from private, loopback and relay-local addresses too (labs whose devices have no "
         "public address)."},
        {"report-limit-bytes", "Largest accepted log report.", "bytes"},
        {"report-disk-quota-bytes",
         "Disk space all log reports together may take (accounts that hold reports all but an eighth, kept for "
         "accounts holding none; when full, the oldest reports of the networks holding the most go first; refusals "
         "lasting 10 minutes are logged). At the default 2 GiB, an account's newest report and a young one stay for "
         "their account only up to 32 MiB each, 64 MiB for all of one IPv4 /24 or IPv6 /56 (twice that for its /16 or "
         "/48, four times for an IPv6 /32) and 1 GiB for all together, the place protecting the most giving way "
         "first.",
         "bytes"},
        {"report-min-age-seconds",
         "How long a stored log report stays before others' reports may take its room (an account's newest one "
         "30 days), while small enough (see --report-disk-quota-bytes).",
         "seconds"},
        {"report-account-quota-bytes",
         "Disk space the log reports of one account may take (at most a quarter of the disk quota).", "bytes"},
        {"uploads-in-flight-bytes",
         "Bytes of log reports all callers together may have under way (503 beyond; an eighth kept for reports of "
         "1 MiB or less; of larger ones one network or the place around it holds one at a time, or a sixteenth, "
         "one above a sixteenth leaves a quarter of their room free, and one dropped unfinished counts against it "
         "for as long again as it was held).",
         "bytes"},
        {"update-folder", "Folder of the update feed's releases files and packages.", "dir"},
        {"analytics-requests-per-minute", "Analytics requests one caller may make a minute.", "count"},
        {"one-time-links-per-minute", "One-time account links one account may ask for a minute.", "count"},
        {"new-accounts-per-minute",
         "Accounts the sign-in form may make a minute, for the whole service (one IPv4 /24 or IPv6 /56 an eighth, "
         "its /16 or /48 a quarter, an IPv6 /32 half; a quarter kept for networks that, with every place around "
         "them, made none in the minute). At the default 30: 3, 6 and 12, and 7 kept.",
         "count"},
        {"analytics-max-bytes",
         "Size the analytics files on disk stay within, the largest network's oldest rows dropped first.", "bytes"},
        {"analytics-keep-seconds", "How long analytics events are kept.", "seconds"},
        {"analytics-tokens",
         "Comma-separated analytics project tokens (32 lowercase hex); turns on /track and /engage.", "tokens"},
    };
    parser.addOptions(options);
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet("help")) {
        error = parser.helpText();
        return std::nullopt;
    }

    ServiceSettings settings;
    settings.stateDirectory = parser.value("state-dir");
    if (settings.stateDirectory.isEmpty()) {
        error = QStringLiteral("--state-dir is required");
        return std::nullopt;
    }
    settings.databaseUrl = parser.value("database-url");
    settings.updateFolder = parser.isSet("update-folder") ? parser.value("update-folder")
                                                          : settings.stateDirectory + QStringLiteral("/updates");
    settings.tlsCertificatePath = parser.value("tls-cert");
    settings.tlsKeyPath = parser.value("tls-key");
    if (settings.tlsCertificatePath.isEmpty() != settings.tlsKeyPath.isEmpty()) {
        error = QStringLiteral("--tls-cert and --tls-key go together");
        return std::nullopt;
    }
    if (parser.isSet("https-address") && !settings.httpsAddress.setAddress(parser.value("https-address"))) {
        error = QStringLiteral("--https-address is not an address");
        return std::nullopt;
    }
    if (parser.isSet("relay-bind") && !settings.relayBindAddress.setAddress(parser.value("relay-bind"))) {
        error = QStringLiteral("--relay-bind is not an address");
        return std::nullopt;
    }
    qint64 accessSeconds = settings.accessTokenSeconds;
    qint64 connectionsPerAddress = settings.connectionLimits.connectionsPerAddress;
    qint64 connectionsPerNetwork = settings.connectionLimits.connectionsPerNetwork;
    qint64 maxConnections = settings.connectionLimits.maxConnections;
    qint64 requestMs = settings.connectionLimits.requestMs;
    qint64 uploadRateWindowMs = settings.connectionLimits.uploadRateWindowMs;
    qint64 uploadDeadlineMs = settings.connectionLimits.uploadDeadlineMs;
    qint64 handshakesPerAddress = settings.connectionLimits.handshakesPerAddress;
    qint64 handshakeMs = settings.connectionLimits.handshakeMs;
    qint64 httpIdleMs = settings.connectionLimits.idleMs;
    qint64 refreshSeconds = settings.refreshTokenSeconds;
    qint64 relaySessionsPerUser = settings.relaySessionsPerUser;
    qint64 relaySessionsPerAddress = settings.relaySessionsPerAddress;
    qint64 analyticsRequestsPerMinute = settings.analyticsRequestsPerMinute;
    qint64 oneTimeLinksPerMinute = settings.oneTimeLinksPerMinute;
    qint64 newAccountsPerMinute = settings.signInLimits.newAccountsPerWindow;
    if (!readPort(parser, "https-port", settings.httpsPort, error) ||
        !readPort(parser, "http-port", settings.developmentHttpPort, error) ||
        !readPort(parser, "control-port", settings.controlPort, error) ||
        !readPositive(parser, "access-seconds", accessSeconds, error) ||
        !readPositive(parser, "refresh-seconds", refreshSeconds, error) ||
        !readPositive(parser, "link-idle-ms", settings.linkIdleMs, error) ||
        !readPositive(parser, "pending-request-ms", settings.pendingRequestMs, error) ||
        !readPositive(parser, "relay-idle-ms", settings.relayIdleMs, error) ||
        !readPositive(parser, "relay-offer-ms", settings.relayOfferMs, error) ||
        !readPositive(parser, "relay-sessions-per-user", relaySessionsPerUser, error) ||
        !readPositive(parser, "relay-sessions-per-address", relaySessionsPerAddress, error) ||
        !readPositive(parser, "report-limit-bytes", settings.reportLimitBytes, error) ||
        !readPositive(parser, "report-disk-quota-bytes", settings.reportDiskQuotaBytes, error) ||
        !readAtLeast(parser, "report-min-age-seconds", 0, settings.reportMinAgeSeconds, error) ||
        !readPositive(parser, "report-account-quota-bytes", settings.reportAccountQuotaBytes, error) ||
        !readPositive(parser, "uploads-in-flight-bytes", settings.uploadsInFlightBytes, error) ||
        !readPositive(parser, "connections-per-address", connectionsPerAddress, error) ||
        !readPositive(parser, "connections-per-network", connectionsPerNetwork, error) ||
        !readPositive(parser, "max-connections", maxConnections, error) ||
        !readPositive(parser, "request-ms", requestMs, error) ||
        !readPositive(parser, "upload-min-bytes-per-second", settings.connectionLimits.uploadMinBytesPerSecond,
                      error) ||
        !readPositive(parser, "upload-rate-window-ms", uploadRateWindowMs, error) ||
        !readPositive(parser, "upload-due-bytes-per-second", settings.connectionLimits.uploadDueBytesPerSecond,
                      error) ||
        !readPositive(parser, "upload-deadline-ms", uploadDeadlineMs, error) ||
        !readPositive(parser, "handshakes-per-address", handshakesPerAddress, error) ||
        !readPositive(parser, "handshake-ms", handshakeMs, error) ||
        !readPositive(parser, "http-idle-ms", httpIdleMs, error) ||
        !readPositive(parser, "analytics-requests-per-minute", analyticsRequestsPerMinute, error) ||
        !readPositive(parser, "one-time-links-per-minute", oneTimeLinksPerMinute, error) ||
        !readPositive(parser, "new-accounts-per-minute", newAccountsPerMinute, error) ||
        !readPositive(parser, "analytics-max-bytes", settings.analyticsMaxBytes, error) ||
        !readPositive(parser, "analytics-keep-seconds", settings.analyticsKeepSeconds, error)) {
        return std::nullopt;
    }
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    settings.connectionLimits.connectionsPerAddress = static_cast<int>(std::min(connectionsPerAddress, kIntMax));
    settings.connectionLimits.connectionsPerNetwork = static_cast<int>(std::min(connectionsPerNetwork, kIntMax));
    settings.connectionLimits.maxConnections = static_cast<int>(std::min(maxConnections, kIntMax));
    settings.connectionLimits.requestMs = static_cast<int>(std::min(requestMs, kIntMax));
    settings.connectionLimits.uploadRateWindowMs = static_cast<int>(std::min(uploadRateWindowMs, kIntMax));
    settings.connectionLimits.uploadDeadlineMs = static_cast<int>(std::min(uploadDeadlineMs, kIntMax));
    settings.connectionLimits.handshakesPerAddress = static_cast<int>(std::min(handshakesPerAddress, kIntMax));
    settings.connectionLimits.handshakeMs = static_cast<int>(std::min(handshakeMs, kIntMax));
    settings.connectionLimits.idleMs = static_cast<int>(std::min(httpIdleMs, kIntMax));
    settings.relaySessionsPerUser = static_cast<int>(std::min(relaySessionsPerUser, kIntMax));
    settings.relaySessionsPerAddress = static_cast<int>(std::min(relaySessionsPerAddress, kIntMax));
    settings.analyticsRequestsPerMinute = static_cast<int>(std::min(analyticsRequestsPerMinute, kIntMax));
    settings.oneTimeLinksPerMinute = static_cast<int>(std::min(oneTimeLinksPerMinute, kIntMax));
    settings.signInLimits.newAccountsPerWindow = static_cast<int>(std::min(newAccountsPerMinute, kIntMax));
    settings.relayAllowNonPublicSources = parser.isSet("relay-private-sources");
    if (parser.isSet("analytics-tokens")) {
        static const QRegularExpression projectToken(QStringLiteral("^[0-9a-f]{32}$"));
        settings.analyticsTokens = parser.value("analytics-tokens").split(',', Qt::SkipEmptyParts);
        for (const QString& token : settings.analyticsTokens) {
            if (!projectToken.match(token).hasMatch()) {
                error = QStringLiteral("--analytics-tokens takes 32 lowercase hex digits per token");
                return std::nullopt;
            }
        }
    }
    settings.accessTokenSeconds = accessSeconds;
    settings.refreshTokenSeconds = refreshSeconds;
    settings.rotateRefreshTokens = parser.isSet("rotate-refresh-tokens");
    settings.closeLinksAtTokenExpiry = parser.isSet("close-at-expiry");

    if (parser.isSet("relay-ports")) {
        const QStringList range = parser.value("relay-ports").split('-');
        bool firstOk = false;
        bool lastOk = false;
        const uint first = range.value(0).toUInt(&firstOk);
        const uint last = range.value(1).toUInt(&lastOk);
        if (range.size() != 2 || !firstOk || !lastOk || first == 0 || last > 65535 || first > last) {
            error = QStringLiteral("--relay-ports must be first-last");
            return std::nullopt;
        }
        settings.relayFirstPort = static_cast<quint16>(first);
        settings.relayLastPort = static_cast<quint16>(last);
    }
    settings.relayHost = parser.value("relay-host");
    if (!settings.relayHost.isEmpty() && QHostAddress(settings.relayHost).protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("--relay-host must be an IPv4 address");
        return std::nullopt;
    }
    if (settings.relayHost.isEmpty()) settings.relayHost = QStringLiteral("127.0.0.1");

    settings.publicBaseUrl = parser.value("public-url");
    while (settings.publicBaseUrl.endsWith('/')) settings.publicBaseUrl.chop(1);
    return settings;
}

}  // namespace DevService
