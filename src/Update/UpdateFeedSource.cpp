#include "UpdateFeedSource.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslSocket>
#include <memory>

#include "Update/UpdatePackageVerifier.h"
#include "Utils/Logger.h"
#include "Utils/NetworkUtils.h"

namespace {

constexpr const char* kSystemTlsBackend = "openssl";
constexpr int kProgressSteps = 20;  // 5 per cent each

bool isSuccessfulReply(QNetworkReply* reply) {
    return reply->error() == QNetworkReply::NoError &&
           reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

// Runs one GET on a local access manager and event loop; chunk sees each piece of data as it arrives and may
// set error and abort. Redirects are followed only to an allowed transport.
struct Transfer {
    QNetworkAccessManager manager;
    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply;
    QString error;

    void run(const QNetworkRequest& request, const std::function<void()>& onData) {
        reply.reset(manager.get(request));
        QNetworkReply* raw = reply.get();
        QObject::connect(raw, &QNetworkReply::redirected, raw, [this, raw](const QUrl& target) {
            const QUrl next = raw->url().resolved(target);
            QString refusal;
            const bool lessSafe = raw->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                                  next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
            if (!lessSafe && UpdateFeedSource::isAllowedTransport(next, refusal)) {
                emit raw->redirectAllowed();
                return;
            }
            if (error.isEmpty()) {
                error = lessSafe ? QStringLiteral("redirected from https to %1").arg(next.toDisplayString())
                                 : QStringLiteral("redirected: %1").arg(refusal);
            }
            raw->abort();
        });
        QObject::connect(raw, &QNetworkReply::readyRead, raw, onData);
        QObject::connect(raw, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!raw->isFinished()) loop.exec();
        onData();
    }
};

}  // namespace

bool isPlainUpdateFileName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$"));
    return plain.match(name).hasMatch();
}

UpdateFeedSource::UpdateFeedSource(QUrl baseUrl, Limits limits) : baseUrl_(std::move(baseUrl)), limits_(limits) {}

bool UpdateFeedSource::selectSystemTlsBackend() {
    const QString wanted = systemTlsBackendName();
    if (!QSslSocket::availableBackends().contains(wanted)) {
        Logger::error(QStringLiteral("TLS backend %1 is not available (available: %2)")
                          .arg(wanted, QSslSocket::availableBackends().join(QStringLiteral(", "))),
                      __FILE__, __LINE__);
        return false;
    }
    if (!QSslSocket::setActiveBackend(wanted)) {
        Logger::error(QStringLiteral("Could not make %1 the TLS backend; %2 is already in use")
                          .arg(wanted, QSslSocket::activeBackend()),
                      __FILE__, __LINE__);
        return false;
    }
    Logger::info(QStringLiteral("TLS backend: %1").arg(QSslSocket::activeBackend()), __FILE__, __LINE__);
    return true;
}

QString UpdateFeedSource::systemTlsBackendName() { return QString::fromLatin1(kSystemTlsBackend); }

QUrl UpdateFeedSource::resolveFileUrl(const QString& fileName, QString& error) const {
    if (!isPlainUpdateFileName(fileName)) {
        error = QStringLiteral("Refusing update file name '%1'").arg(fileName);
        return {};
    }
    QUrl url = baseUrl_;
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    url.setPath(path + fileName, QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

bool UpdateFeedSource::isAllowedTransport(const QUrl& url, QString& error) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        if (QSslSocket::activeBackend() == systemTlsBackendName()) return true;
        error = QStringLiteral("Updates need the system TLS (%1), but %2 is in use")
                    .arg(systemTlsBackendName(), QSslSocket::activeBackend());
        return false;
    }
    if (scheme == QLatin1String("http") && NetworkUtils::isLoopbackHost(url.host())) return true;
    error = QStringLiteral("Refusing %1: updates come over https, or over http only from this computer")
                .arg(url.toDisplayString());
    return false;
}

QNetworkRequest UpdateFeedSource::makeRequest(const QUrl& url, int timeoutMs) const {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Quillmere/%1").arg(QCoreApplication::applicationVersion()));
    return request;
}

QString UpdateFeedSource::describeFailure(QNetworkReply* reply, const QString& what, const QString& error) {
    if (!error.isEmpty()) return QStringLiteral("%1 failed: %2").arg(what, error);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
        return QStringLiteral("%1 failed: StatusCode(%2) %3")
            .arg(what)
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("%1 failed: no data for too long").arg(what);
    }
    return QStringLiteral("%1 failed: %2").arg(what, reply->errorString());
}

QByteArray UpdateFeedSource::fetchFeed(const QString& fileName) {
    clearLastError();
    QString error;
    const QUrl url = resolveFileUrl(fileName, error);
    if (url.isEmpty() || !isAllowedTransport(url, error)) {
        setLastError(error);
        return {};
    }
    Logger::info(QStringLiteral("Fetching update feed %1 (TLS: %2)").arg(url.toString(), QSslSocket::activeBackend()),
                 __FILE__, __LINE__);
    Transfer transfer;
    QByteArray feed;
    transfer.run(makeRequest(url, limits_.feedTimeoutMs), [&] {
        if (!transfer.error.isEmpty()) return;
        feed += transfer.reply->readAll();
        if (feed.size() > limits_.feedBytes) {
            transfer.error = QStringLiteral("feed is larger than %1 bytes").arg(limits_.feedBytes);
            transfer.reply->abort();
        }
    });
    if (transfer.error.isEmpty() && isSuccessfulReply(transfer.reply.get())) return feed;
    setLastError(describeFailure(transfer.reply.get(), QStringLiteral("Fetching %1").arg(fileName), transfer.error));
    return {};
}

bool UpdateFeedSource::downloadPackage(const UpdateAsset& asset, const QString& localPath, const Progress& progress) {
    clearLastError();
    if (asset.type.compare(QLatin1String("Full"), Qt::CaseInsensitive) != 0) {
        setLastError(QStringLiteral("%1 %2: only full packages are accepted, this is a '%3' package")
                         .arg(QLatin1String(kRefused), asset.fileName, asset.type));
        return false;
    }
    QString error;
    const QUrl url = resolveFileUrl(asset.fileName, error);
    if (url.isEmpty() || !isAllowedTransport(url, error)) {
        setLastError(error);
        return false;
    }
    // A broken download must never be taken for a package: it only gets its name once complete and accepted.
    const QString partialPath = localPath + QStringLiteral(".partial");
    QFile file(partialPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        setLastError(QStringLiteral("Could not write %1: %2").arg(partialPath, file.errorString()));
        return false;
    }
    Logger::info(
        QStringLiteral("Downloading update package %1 (TLS: %2)").arg(url.toString(), QSslSocket::activeBackend()),
        __FILE__, __LINE__);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    qint64 received = 0;
    int lastReported = 0;
    Transfer transfer;
    transfer.run(makeRequest(url, limits_.packageTimeoutMs), [&] {
        if (!transfer.error.isEmpty()) return;
        const QByteArray chunk = transfer.reply->readAll();
        if (chunk.isEmpty()) return;
        if (asset.size > 0 && received + chunk.size() > asset.size) {
            transfer.error = QStringLiteral("package is larger than the %1 bytes the feed lists").arg(asset.size);
            transfer.reply->abort();
            return;
        }
        if (file.write(chunk) != chunk.size()) {
            transfer.error = QStringLiteral("could not write %1: %2").arg(partialPath, file.errorString());
            transfer.reply->abort();
            return;
        }
        digest.addData(chunk);
        received += chunk.size();
        if (asset.size <= 0 || !progress) return;
        const int percentage = static_cast<int>(received * kProgressSteps / asset.size) * (100 / kProgressSteps);
        if (percentage > lastReported) {
            lastReported = percentage;
            progress(static_cast<quint16>(percentage));
        }
    });
    file.close();
    const QString what = QStringLiteral("Downloading %1").arg(asset.fileName);
    if (!transfer.error.isEmpty() || !isSuccessfulReply(transfer.reply.get())) {
        QFile::remove(partialPath);
        setLastError(describeFailure(transfer.reply.get(), what, transfer.error));
        return false;
    }
    Logger::info(QStringLiteral("Checking the signature of %1").arg(asset.fileName), __FILE__, __LINE__);
    QString reason;
    if (QString::fromLatin1(digest.result().toHex()) != asset.sha256) {
        reason = QStringLiteral("it does not match the SHA-256 the feed lists");
    } else {
        reason = UpdatePackageVerifier::verifyPackage(partialPath, asset.version);
    }
    if (!reason.isEmpty()) {
        QFile::remove(partialPath);
        setLastError(QStringLiteral("%1 %2: %3").arg(QLatin1String(kRefused), asset.fileName, reason));
        return false;
    }
    QFile::remove(localPath);
    if (!QFile::rename(partialPath, localPath)) {
        QFile::remove(partialPath);
        setLastError(QStringLiteral("Could not write %1").arg(localPath));
        return false;
    }
    Logger::info(QStringLiteral("%1 is signed by Ombrel as version %2").arg(asset.fileName, asset.version), __FILE__,
                 __LINE__);
    return true;
}

QString UpdateFeedSource::takeLastError() {
    const std::lock_guard<std::mutex> guard(errorLock_);
    return std::exchange(lastError_, QString());
}

void UpdateFeedSource::setLastError(const QString& error) {
    Logger::error(error, __FILE__, __LINE__);
    const std::lock_guard<std::mutex> guard(errorLock_);
    lastError_ = error;
}

void UpdateFeedSource::clearLastError() {
    const std::lock_guard<std::mutex> guard(errorLock_);
    lastError_.clear();
}
