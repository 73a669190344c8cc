// quillmere-service: the project's own web service. HTTPS and wss with the given certificate, plain
// HTTP on loopback for the development back end, the test-control API on loopback, the UDP relay.

#include <sodium.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QtDebug>
#include <cstdio>

#include "AccountService.h"
#include "AnalyticsIngestion.h"
#include "ConnectionGate.h"
#include "ControlApi.h"
#include "DescriptorLimit.h"
#include "HttpFrontend.h"
#include "LogReportStore.h"
#include "RelayServer.h"
#include "ServiceSettings.h"
#include "ServiceState.h"
#include "SignallingHub.h"
#include "Storage.h"
#include "UpdateFeedFiles.h"
#include "WebToken.h"

using namespace DevService;

namespace {

// Fills error and returns nothing when the chain is empty, the key file cannot be opened or the
// key cannot be parsed; main then exits with 1 before any port is bound.
std::optional<QSslConfiguration> tlsConfiguration(const ServiceSettings& settings, QString& error) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(settings.tlsCertificatePath, QSsl::Pem);
    QFile keyFile(settings.tlsKeyPath);
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the TLS certificate or key");
        return std::nullopt;
    }
    // QSslKey has to be told the algorithm, so the same bytes are tried as RSA and, if that gives
    // a null key, as EC.
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        error = QStringLiteral("the TLS key is neither an RSA nor an EC key in PEM");
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// The ports actually bound, for scripts and tests that asked for port 0.
void writePorts(const QString& stateDirectory, const QJsonObject& ports) {
    // QSaveFile writes to a temporary file and renames it on commit, so a script waiting for this
    // file never reads half of it.
    QSaveFile file(QDir(stateDirectory).filePath(QStringLiteral("service.ports")));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(ports).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// The control API's bearer token, new at every start, readable by the service's own user only.
bool writeControlToken(const QString& stateDirectory, const QByteArray& token) {
    const QString path = QDir(stateDirectory).filePath(QStringLiteral("control-token"));
    // NewOnly below refuses a file that exists, so the token left by the previous start has to go
    // first.
    QFile::remove(path);
    QFile file(path);
    // The permissions are narrowed while the file is still empty, so the token is never in it
    // under the wider default ones.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    // QFile buffers its writes, so a full disk may show only at the flush; a short write counts as
    // failure too.
    return file.write(token) == token.size() && file.flush();
}

// Binds the HTTP server to a gate on the address; the port bound, or 0.
quint16 listenGuarded(QHttpServer& server, std::optional<QSslConfiguration> tls, const ConnectionLimits& limits,
                      RequestSizeGuard::Policy policy, std::shared_ptr<ConnectionShares> connections,
                      const QHostAddress& address, quint16 port) {
    // The server is the gate's parent and deletes it, also when listening fails.
    auto* gate = new ConnectionGate(std::move(tls), limits, std::move(policy), std::move(connections), &server);
    if (!gate->listen(address, port)) return 0;
    // QHttpServer only accepts a TCP server that is already listening, so listen comes before
    // bind.
    server.bind(gate);
    // For port 0 the system picks one, and this is the number it picked, so a result of 0 can only
    // mean failure.
    return gate->serverPort();
}

}  // namespace

int main(int argc, char* argv[]) {
    // The glib event dispatcher's cost per loop pass grows with every open socket; with thousands of
    // links Qt's own poll dispatcher forwards frames several times faster.
    qputenv("QT_NO_GLIB", "1");
    // Qt picks its event dispatcher while this object is built, so the variable above has to be
    // set before it.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-service"));
    QString error;
    const auto parsed = ServiceSettings::fromArguments(QCoreApplication::arguments(), error);
    // Bad arguments end the program with 2, the later startup failures with 1.
    if (!parsed) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    // A copy that can change: the connection limit and the public base URL are adjusted below.
    ServiceSettings settings = *parsed;
    ConnectionLimits& connectionLimits = settings.connectionLimits;
    // The configured maximum can only go down here, to what the descriptor limit leaves beside the
    // relay's ports. Both ends of the port range count, hence the + 1: 50000 to 50099 is 100
    // ports.
    connectionLimits.maxConnections =
        std::min(connectionLimits.maxConnections,
                 connectionsWithin(raiseDescriptorLimit(), settings.relayLastPort - settings.relayFirstPort + 1));
    // One set of shares goes to every listener's gate and to the control API. It is built after
    // the maximum above is lowered, so that it starts from the final limits.
    const auto connections = ConnectionGate::connectionShares(connectionLimits);
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "quillmere-service: libsodium cannot start\n");
        return 1;
    }

    // The storage must be open before the state loads from it and before its signing key is handed
    // to the accounts.
    Storage storage;
    if (!storage.open(settings.stateDirectory, settings.databaseUrl, error)) {
        std::fprintf(stderr, "quillmere-service: %s\n", qPrintable(error));
        return 1;
    }
    ServiceState state(storage);
    state.load();
    AccountService accounts(state, settings, storage.signingKey());
    LogReportStore reports(state, settings);
    RelayServer relay(settings);
    SignallingHub hub(state, accounts, relay, settings);
    HttpFrontend frontend(accounts, state, reports, settings);
    UpdateFeedFiles updateFeed(settings.updateFolder);
    // The callback lets analytics ask the hub whether a user has a link from a given caller. It
    // holds the hub by reference, which works because the hub is declared earlier and so is
    // destroyed later.
    AnalyticsIngestion analytics(
        settings.stateDirectory, settings.analyticsTokens,
        {settings.analyticsRequestsPerMinute, {settings.analyticsMaxBytes, settings.analyticsKeepSeconds}},
        [&hub](const QString& userId, const QString& caller) { return hub.hasLinkFrom(userId, caller); });
    // Without tokens analytics is neither opened nor given routes, but the object still exists
    // because the control API takes a reference to it.
    if (!settings.analyticsTokens.isEmpty() && !analytics.open(error)) {
        std::fprintf(stderr, "quillmere-service: %s\n", qPrintable(error));
        return 1;
    }
    QObject::connect(
        &hub, &SignallingHub::linkOpened, &hub,
        [&analytics](const QString& userId, const QString& caller) { analytics.linkOpened(userId, caller); });

    // Used by the development listener, which has no analytics route and so needs no larger
    // allowance.
    const RequestSizeGuard::Policy publicAllowance = [&frontend](const RequestHead& head) {
        return frontend.bodyAllowance(head);
    };
    // A batch of fifty events is far larger than the other paths' bodies.
    const RequestSizeGuard::Policy httpsAllowance = [&frontend, &settings](const RequestHead& head) {
        // The larger body is allowed only when tokens are configured, the same condition under
        // which the route is installed; otherwise the path gets the frontend's ordinary allowance.
        if (!settings.analyticsTokens.isEmpty() && AnalyticsIngestion::isIngestion(head.method, head.path)) {
            return BodyAllowance{AnalyticsIngestion::kMaxBodyBytes, 413};
        }
        return frontend.bodyAllowance(head);
    };
    // Gains an entry only for a listener that is really bound.
    QJsonObject ports;
    QHttpServer https;
    if (!settings.tlsCertificatePath.isEmpty()) {
        const auto tls = tlsConfiguration(settings, error);
        if (!tls) {
            std::fprintf(stderr, "quillmere-service: %s\n", qPrintable(error));
            return 1;
        }
        // Routes and the hub are attached before the port opens, so the first request already
        // finds them.
        frontend.install(https);
        updateFeed.install(https);
        if (!settings.analyticsTokens.isEmpty()) analytics.install(https);
        hub.attach(https);
        const quint16 port = listenGuarded(https, *tls, connectionLimits, httpsAllowance, connections,
                                           settings.httpsAddress, settings.httpsPort);
        if (port == 0) {
            std::fprintf(stderr, "quillmere-service: cannot listen for HTTPS on port %u\n", settings.httpsPort);
            return 1;
        }
        ports.insert("https", port);
        if (settings.publicBaseUrl.isEmpty()) {
            const bool anyAddress =
                settings.httpsAddress == QHostAddress::Any || settings.httpsAddress == QHostAddress::AnyIPv4;
            settings.publicBaseUrl =
                QStringLiteral("https://%1:%2")
                    .arg(anyAddress ? QStringLiteral("127.0.0.1") : settings.httpsAddress.toString())
                    .arg(port);
        }
    }

    // The development back end carries tokens in clear: loopback only.
    QHttpServer development;
    // Also started when there is no certificate, so the service has at least one listener for its
    // web routes; with no port given, the system picks one.
    if (settings.developmentHttpPort || settings.tlsCertificatePath.isEmpty()) {
        frontend.install(development);
        updateFeed.install(development);
        hub.attach(development);
        const quint16 port = listenGuarded(development, std::nullopt, connectionLimits, publicAllowance, connections,
                                           QHostAddress::LocalHost, settings.developmentHttpPort.value_or(0));
        if (port == 0) {
            std::fprintf(stderr, "quillmere-service: cannot listen for HTTP on port %u\n",
                         settings.developmentHttpPort.value_or(0));
            return 1;
        }
        ports.insert("http", port);
        // When HTTPS is up too, its URL is already set and stays.
        if (settings.publicBaseUrl.isEmpty()) settings.publicBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    QHttpServer control;
    // Made at every start, but written to disk only when a control port is set.
    const QByteArray controlToken = randomToken(32);
    ControlApi controlApi(accounts, hub, relay, reports, state, analytics, *connections, controlToken);
    // Tests whether a port was given, not its value, so a given 0 still starts the API on a port
    // the system picks.
    if (settings.controlPort) {
        // The token is on disk before the port opens, so whoever reaches the API can already read
        // it there.
        if (!writeControlToken(settings.stateDirectory, controlToken)) {
            std::fprintf(stderr, "quillmere-service: cannot write the control token\n");
            return 1;
        }
        controlApi.install(control);
        const quint16 port = listenGuarded(
            control, std::nullopt, connectionLimits,
            [](const RequestHead&) {
                // One limit for every control path; the request head is not looked at.
                return BodyAllowance{HttpFrontend::kMaxBodyBytes, 413};
            },
            connections, QHostAddress::LocalHost, *settings.controlPort);
        if (port == 0) {
            std::fprintf(stderr, "quillmere-service: cannot listen for the control API on port %u\n",
                         *settings.controlPort);
            return 1;
        }
        // The bound port, which differs from the setting when that is 0.
        controlApi.setPort(port);
        ports.insert("control", port);
    }
    // Written once all listeners are up, so the file names the complete set and can serve as the
    // sign that the service is ready.
    writePorts(settings.stateDirectory, ports);
    std::printf("quillmere-service: listening %s\n", QJsonDocument(ports).toJson(QJsonDocument::Compact).constData());
    // Stdout into a pipe is block-buffered and exec does not return while the service runs, so
    // without the flush a waiting script would not see the line.
    std::fflush(stdout);
    return application.exec();
}
