/*
 * Turns one error report into a JSON event and posts it, together with a log archive, as a single
 * multipart request. uploadLogs fills the event through the static helpers, opens the archive,
 * streams both parts and blocks the calling thread until the reply finishes or times out. The
 * target URL, settled in the constructor, is the one piece of state kept between calls. A false
 * result covers an unreadable archive as well as a refused or failed request, and the reason goes
 * to the log.
 */
#include "Utils/SentryUploader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QUuid>

#include "Utils/Logger.h"

namespace {

// Qt applies this as a limit on time without any transferred bytes, so a stalled upload ends after
// 30 seconds while a slow but moving one goes on.
constexpr int kTransferTimeoutMs = 30000;

QHttpPart formPart(const QString& disposition, const QString& contentType) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
    part.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return part;
}

}  // namespace

SentryUploader::SentryUploader(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // A refused URL leaves the member default-constructed, and a default QUrl is invalid;
    // isEnabled relies on exactly that.
    if (url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
        ingestionUrl = url;
    }
}

QUrl SentryUploader::ingestionUrlFromSettings(const DeploymentSettings& deployment) {
    QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    // An absent key reads as an empty string and selects the deployment's URL. A non-empty value
    // that is not HTTP(S) does not fall back: the constructor refuses it and the uploader stays
    // off.
    const QString configured = settings.value(QLatin1String(kIngestionUrlSettingsKey)).toString();
    return configured.isEmpty() ? deployment.crashReportIngestionUrl() : QUrl(configured);
}

bool SentryUploader::isEnabled() const { return ingestionUrl.isValid(); }

QJsonObject SentryUploader::createEvent(const QString& message) {
    QJsonObject event;
    // Id128 gives 32 hex digits without braces or hyphens; uploadLogs relies on this when it
    // decodes the id into 16 bytes.
    event.insert(QStringLiteral("event_id"), QUuid::createUuid().toString(QUuid::Id128));
    event.insert(QStringLiteral("level"), QStringLiteral("error"));
    event.insert(QStringLiteral("logger"), QStringLiteral("sentry.log_upload"));
    event.insert(QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch());
    event.insert(QStringLiteral("message"), QJsonObject{{QStringLiteral("formatted"), message}});
    return event;
}

void SentryUploader::addTags(QJsonObject& event, CriticalErrorType type) {
    // Inserting replaces an existing "tags" value, so a second call overwrites the first instead
    // of merging.
    event.insert(QStringLiteral("tags"),
                 QJsonObject{{QStringLiteral("error_type"), QLatin1String(getThrottleConfig(type).lowerCaseName)},
                             {QStringLiteral("platform"), QStringLiteral("linux")},
                             {QStringLiteral("app_version"), QCoreApplication::applicationVersion()}});
}

void SentryUploader::addExtra(QJsonObject& event, const QMap<QString, QString>& context) {
    QJsonObject extra;
    for (auto entry = context.cbegin(); entry != context.cend(); ++entry) extra.insert(entry.key(), entry.value());
    event.insert(QStringLiteral("extra"), extra);
}

bool SentryUploader::uploadLogs(CriticalErrorType type, const QString& message, const QString& packagePath,
                                const QMap<QString, QString>& context) {
    Logger::info(QStringLiteral("SentryUploader: Uploading logs for error type: %1").arg(getErrorTypeName(type)),
                 __FILE__, __LINE__);
    QJsonObject event = createEvent(message);
    addTags(event, type);
    if (!context.isEmpty()) addExtra(event, context);

    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        Logger::error(
            QStringLiteral("SentryUploader: Cannot read log package %1: %2").arg(packagePath, package.errorString()),
            __FILE__, __LINE__);
        return false;
    }

    QHttpMultiPart form(QHttpMultiPart::FormDataType);
    QHttpPart eventPart = formPart(QStringLiteral("form-data; name=\"event\""), QStringLiteral("application/json"));
    eventPart.setBody(QJsonDocument(event).toJson(QJsonDocument::Compact));
    form.append(eventPart);
    QHttpPart attachmentPart = formPart(
        QStringLiteral("form-data; name=\"attachment\"; filename=\"%1\"").arg(QFileInfo(packagePath).fileName()),
        QStringLiteral("application/zip"));
    // The part neither copies the file nor owns it: the content is read while the request is sent,
    // so the package must stay open until the reply has finished.
    attachmentPart.setBodyDevice(&package);
    form.append(attachmentPart);

    // Runs on a pool thread that has no event loop of its own: the reply is awaited in a local one.
    QNetworkAccessManager network;
    QNetworkRequest request(ingestionUrl);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = network.post(request, &form);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The check matters because a reply that has already finished will not signal again, and the
    // loop would then never quit.
    if (!reply->isFinished()) loop.exec();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP response the status attribute is missing and reads as 0, which the range
    // test refuses as well.
    const bool accepted = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    const QString failure = reply->errorString();
    delete reply;
    if (!accepted) {
        Logger::error(QStringLiteral("SentryUploader: Failed to capture event (HTTP %1: %2)").arg(status).arg(failure),
                      __FILE__, __LINE__);
        return false;
    }
    // Decoding the digits to raw bytes lets QUuid print the id in its hyphenated 8-4-4-4-12 form
    // for the log.
    const QString eventId =
        QUuid::fromRfc4122(QByteArray::fromHex(event.value(QStringLiteral("event_id")).toString().toLatin1()))
            .toString(QUuid::WithoutBraces);
    Logger::info(QStringLiteral("SentryUploader: Successfully uploaded event: %1").arg(eventId), __FILE__, __LINE__);
    return true;
}
