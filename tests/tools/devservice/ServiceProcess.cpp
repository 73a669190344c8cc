/*
 * Runs the service under test as a child process, makes the certificates it serves, and talks to
 * it over HTTP. LabCertificates::make() has to succeed first, because the launch passes its files
 * on the command line and the client configuration reads its CA. start() then settles three ports
 * and waits until the service has written service.ports in its state directory, which is also
 * where the control token is read from. The ports outlive kill() and stop(), so a later start()
 * comes back on the same ones. Waiting for the service and for replies goes through
 * QTest::qWaitFor, which keeps Qt events running meanwhile.
 */
#include "ServiceProcess.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTest>

namespace DevServiceTest {

// QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are static.
// A second call finds the instance and does nothing.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "devservice-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A program that cannot be started, overruns the limit or crashes gives -1. In the first two cases
// output is left untouched; otherwise it holds stdout and stderr together, whatever the exit code.
int runProgram(const QString& program, const QStringList& arguments, int timeoutMs, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (output) *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

LabCertificates::LabCertificates(const QString& directory) : directory_(directory) {}

bool LabCertificates::make(QString& error, const QString& extraAddress) {
    const QString openssl = QStringLiteral("/usr/bin/openssl");
    const QString extensions = directory_ + "/service.ext";
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) return false;
    const QString names = extraAddress.isEmpty() ? QString() : ",IP:" + extraAddress;
    ext.write(("subjectAltName=IP:127.0.0.1,DNS:localhost" + names + "\nbasicConstraints=CA:FALSE\n").toUtf8());
    ext.close();
    // The order matters: the last step signs the request from the second with the CA key and
    // certificate from the first. The extensions file is passed only there, so that step puts the
    // names into the certificate.
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         directory_ + "/ca.key", "-out", caPath(), "-days", "2", "-subj", "/CN=Quillmere Lab CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath(), "-out",
         directory_ + "/service.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", directory_ + "/service.csr", "-CA", caPath(), "-CAkey", directory_ + "/ca.key",
         "-CAcreateserial", "-out", certificatePath(), "-days", "2", "-extfile", extensions},
    };
    for (const QStringList& step : steps) {
        QString output;
        if (runProgram(openssl, step, 15000, &output) != 0) {
            error = QStringLiteral("openssl %1 failed: %2").arg(step.first(), output);
            return false;
        }
    }
    return true;
}

QSslConfiguration LabCertificates::clientConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list instead of adding to it. The file is read now, so make() must
    // have run before.
    configuration.setCaCertificates(QSslCertificate::fromPath(caPath()));
    return configuration;
}

ServiceProcess::ServiceProcess(QString stateDirectory, QStringList extraArguments, QString program)
    : stateDirectory_(std::move(stateDirectory)),
      extraArguments_(std::move(extraArguments)),
      program_(std::move(program)) {}

ServiceProcess::~ServiceProcess() { stop(); }

namespace {

// A loopback port below the kernel's range for outgoing connections (32768 and up), free when asked.
quint16 unusedFixedPort() {
    for (;;) {
        // The upper bound is exclusive, so the draw is 20000 to 32767. The probe stops listening
        // when it goes out of scope, which frees the port for the service.
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32768));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port)) return port;
    }
}

}  // namespace

bool ServiceProcess::start(const LabCertificates& certificates, QString& error) {
    // Non-zero ports mean an earlier start succeeded. Clients may still hold those addresses, so a
    // restart tries them once and never picks others.
    if (httpsPort_ != 0) return launch(certificates, error);
    // A restart asks for the same ports again. Ports the kernel handed out would be free for any other test's
    // outgoing connection while this service is down, so the first start picks them below that range (and
    // picks again should another test have taken one in the meantime).
    for (int attempt = 0; attempt < 8; ++attempt) {
        httpsPort_ = unusedFixedPort();
        httpPort_ = unusedFixedPort();
        controlPort_ = unusedFixedPort();
        if (launch(certificates, error)) return true;
    }
    // Zero makes the next start() pick new ports instead of treating this as a restart. The error
    // kept is that of the last attempt.
    httpsPort_ = httpPort_ = controlPort_ = 0;
    return false;
}

bool ServiceProcess::launch(const LabCertificates& certificates, QString& error) {
    // A file left by the previous run would end the wait below at once, before the new process is
    // ready.
    QFile::remove(stateDirectory_ + "/service.ports");
    // Replacing the object also destroys the one from a failed attempt, and QProcess kills a child
    // that is still running when it is destroyed.
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier runs, so after a restart log() returns all of them.
    process_->setStandardOutputFile(stateDirectory_ + "/../service.log", QIODevice::Append);
    QStringList arguments = {"--state-dir",     stateDirectory_,
                             "--tls-cert",      certificates.certificatePath(),
                             "--tls-key",       certificates.keyPath(),
                             "--https-address", "127.0.0.1",
                             "--https-port",    QString::number(httpsPort_),
                             "--http-port",     QString::number(httpPort_),
                             "--control-port",  QString::number(controlPort_)};
    arguments += extraArguments_;
    if (descriptorLimit_) {
        // Runs in the child between fork and exec, so the limits apply to the service and not to
        // the test process.
        process_->setChildProcessModifier([limit = *descriptorLimit_] {
            const rlimit descriptors{limit.first, limit.second};
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
        });
    }
    process_->start(program_, arguments);
    const QString portsPath = stateDirectory_ + "/service.ports";
    // Watching the process state as well lets a service that exits early fail the launch without
    // using up the 10 seconds.
    const bool ready =
        QTest::qWaitFor([&] { return QFile::exists(portsPath) || process_->state() == QProcess::NotRunning; }, 10000);
    if (!ready || !QFile::exists(portsPath)) {
        error = QStringLiteral("the service did not start: %1").arg(log());
        return false;
    }
    QFile ports(portsPath);
    ports.open(QIODevice::ReadOnly);
    const QJsonObject bound = QJsonDocument::fromJson(ports.readAll()).object();
    httpsPort_ = static_cast<quint16>(bound.value("https").toInt());
    httpPort_ = static_cast<quint16>(bound.value("http").toInt());
    controlPort_ = static_cast<quint16>(bound.value("control").toInt());
    return true;
}

// The ports stay set, so start() can follow directly; pid() is 0 until then.
void ServiceProcess::kill() {
    if (!process_) return;
    process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
}

void ServiceProcess::stop() {
    if (!process_) return;
    process_->terminate();
    // SIGTERM gives the service five seconds to finish by itself before SIGKILL.
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
}

QByteArray ServiceProcess::controlToken() const {
    QFile file(stateDirectory_ + "/control-token");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 ServiceProcess::residentKiB() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For "VmRSS:   20480 kB", dropping six characters and trimming leaves "20480 kB", and the
        // first word gives 20480.
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

QString ServiceProcess::log() const {
    QFile file(stateDirectory_ + "/../service.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A body that is not a JSON object gives an empty object, so lookups yield defaults instead of an
// error.
QJsonObject HttpResult::json() const { return QJsonDocument::fromJson(body).object(); }

QUrl refreshTarget(const QByteArray& refresh) {
    const qsizetype at = refresh.indexOf("url=");
    return at < 0 ? QUrl() : QUrl(QString::fromUtf8(refresh.mid(at + 4).trimmed()));
}

QByteArray HttpResult::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

HttpClient::HttpClient(QSslConfiguration tls) : tls_(std::move(tls)) {}

namespace {

// The manager belongs to the caller and must outlive the wait, since the reply depends on it.
// Without an HTTP response, as after a refused connection or the 15 second limit, status stays 0.
HttpResult finish(QNetworkAccessManager& manager, QNetworkReply* reply) {
    (void)QTest::qWaitFor([&] { return reply->isFinished(); }, 15000);
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    Q_UNUSED(manager);
    return result;
}

}  // namespace

QNetworkRequest HttpClient::makeRequest(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers) const {
    QNetworkRequest request{QUrl(url)};
    if (tls_) request.setSslConfiguration(*tls_);
    // A redirect is returned as it came, so a test can check its status and Location header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (bearerSource_) request.setRawHeader("Authorization", "Bearer " + bearerSource_());
    // Set after the bearer token, so an Authorization header from the caller replaces it.
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    return request;
}

HttpResult HttpClient::get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers) const {
    QNetworkAccessManager manager;
    return finish(manager, manager.get(makeRequest(url, headers)));
}

HttpResult HttpClient::post(const QString& url, const QByteArray& body, const QByteArray& contentType,
                            const QList<QPair<QByteArray, QByteArray>>& headers) const {
    QNetworkAccessManager manager;
    QNetworkRequest request = makeRequest(url, headers);
    // Comes after the caller's headers, so contentType wins over a Content-Type among them.
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return finish(manager, manager.post(request, body));
}

HttpResult HttpClient::postJson(const QString& url, const QJsonObject& body,
                                const QList<QPair<QByteArray, QByteArray>>& headers) const {
    return post(url, QJsonDocument(body).toJson(), "application/json", headers);
}

}  // namespace DevServiceTest
