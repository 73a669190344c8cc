#pragma once

#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace DevServiceTest {

// A lab CA and a certificate for 127.0.0.1 made with openssl in a directory of the test.
class LabCertificates {
public:
    explicit LabCertificates(const QString& directory);

    // The service certificate names 127.0.0.1 and, when given, one more address.
    bool make(QString& error, const QString& extraAddress = {});
    QString caPath() const { return directory_ + "/ca.pem"; }
    QString certificatePath() const { return directory_ + "/service.pem"; }
    QString keyPath() const { return directory_ + "/service.key"; }
    // A client configuration that trusts only the lab CA.
    QSslConfiguration clientConfiguration() const;

private:
    QString directory_;
};

// Runs a program from an argument vector with a time limit; its exit code, or -1.
int runProgram(const QString& program, const QStringList& arguments, int timeoutMs, QString* output = nullptr);

// The real quillmere-service binary on a state directory of the test; a benchmark may name another build of it.
class ServiceProcess {
public:
    ServiceProcess(QString stateDirectory, QStringList extraArguments,
                   QString program = QStringLiteral(QUILLMERE_SERVICE_PATH));
    ~ServiceProcess();

    // Starts it (HTTPS with the lab certificate, plain HTTP and control on loopback) and waits for
    // its ports. After a restart the same ports are asked for again.
    bool start(const LabCertificates& certificates, QString& error);
    void kill();  // SIGKILL, no clean-up in the service
    // Starts the service with these limits of open descriptors.
    void setDescriptorLimit(quint64 soft, quint64 hard) { descriptorLimit_ = {soft, hard}; }
    void stop();

    qint64 pid() const { return process_ ? process_->processId() : 0; }
    quint16 httpsPort() const { return httpsPort_; }
    quint16 httpPort() const { return httpPort_; }
    quint16 controlPort() const { return controlPort_; }
    QString httpsBase() const { return QStringLiteral("https://127.0.0.1:%1").arg(httpsPort_); }
    // The control API's bearer token, as the running service wrote it to its state directory.
    QByteArray controlToken() const;
    QString log() const;
    // The service's resident memory (VmRSS), or 0.
    qint64 residentKiB() const;

private:
    bool launch(const LabCertificates& certificates, QString& error);

    QString stateDirectory_;
    QStringList extraArguments_;
    QString program_;
    std::optional<std::pair<quint64, quint64>> descriptorLimit_;
    std::unique_ptr<QProcess> process_;
    quint16 httpsPort_ = 0;
    quint16 httpPort_ = 0;
    quint16 controlPort_ = 0;
};

// The test-control API and plain HTTP requests, waited for without a nested event loop of its own.
// The link a page hands to the browser with its Refresh header ("0; url=LINK"); empty without one.
QUrl refreshTarget(const QByteArray& refresh);

struct HttpResult {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonObject json() const;
    QByteArray header(const QByteArray& name) const;
};

class HttpClient {
public:
    HttpClient() = default;
    explicit HttpClient(QSslConfiguration tls);
    // Sends "Authorization: Bearer" with the token the source gives at the time of each request.
    void setBearerSource(std::function<QByteArray()> source) { bearerSource_ = std::move(source); }
    HttpResult get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;
    HttpResult post(const QString& url, const QByteArray& body, const QByteArray& contentType,
                    const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;
    HttpResult postJson(const QString& url, const QJsonObject& body,
                        const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;

private:
    QNetworkRequest makeRequest(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers) const;

    std::optional<QSslConfiguration> tls_;
    std::function<QByteArray()> bearerSource_;
};

// The one application object of the test process.
void ensureApplication();

}  // namespace DevServiceTest
