/*
 * Posts a zip to the service as a multipart form. upload() stores the package and its labels in
 * the members, and sendRequest() builds the whole request from them, so a retry only has to call
 * it again. Each outcome ends in finishUpload(), which clears the package away before it emits the
 * result. The open file belongs to the form body and the body to the reply, so all three go
 * together. The members describe one upload at a time; the hourly limit lives apart from them in
 * QSettings, behind static methods.
 */
#include "Update/LogReportUploader.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>

#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"
#include "Utils/NetworkUtils.h"

namespace {

// Success is this one status: a plain 200 counts as a failure too and ends as "Upload failed (HTTP
// 200)."
constexpr int kCreated = 201;
constexpr int kServiceUnavailable = 503;

QHttpPart textPart(const char* name, const QString& value) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(name));
    part.setBody(value.toUtf8());
    return part;
}

}  // namespace

LogReportUploader::LogReportUploader(const QString& token, QObject* parent)
    : QObject(parent), authToken(token), endpointSource(&ServiceEndpoints::current) {
    // An uploader that outlives the application object still removes its package when that object
    // goes. When deletion is switched on, cleanupPackage() empties zipPath, so the later call from
    // the destructor finds nothing left to do.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QObject::destroyed, this, &LogReportUploader::cleanupPackage);
}

LogReportUploader::~LogReportUploader() { cleanupPackage(); }

void LogReportUploader::setDeletePackageAfterUpload(bool deleteAfterUpload) {
    deletePackageAfterUpload = deleteAfterUpload;
}

void LogReportUploader::setEndpointSource(ServiceEndpoints::Source source) { endpointSource = std::move(source); }

void LogReportUploader::setRetryDelayMs(int delayMs) { retryDelayMs = delayMs; }

// Stores what every attempt needs and starts the count afresh. A failure before anything is sent,
// such as a zip that cannot be opened, emits uploadCompleted from inside this call, so the signal
// has to be connected first.
void LogReportUploader::upload(const QString& packagePath, const QString& trigger, const QString& reportNotes) {
    zipPath = packagePath;
    triggerType = trigger;
    notes = reportNotes;
    attemptCount = 0;
    sendRequest();
}

// Runs once per attempt and opens the zip anew each time, because the previous attempt read its
// device to the end and that device is deleted with its reply. The endpoint is asked for again as
// well, so a retry follows a service that has moved in the meantime.
void LogReportUploader::sendRequest() {
    auto* file = new QFile(zipPath);
    if (!file->open(QIODevice::ReadOnly)) {
        Logger::error(QStringLiteral("LogReportUploader: Cannot open zip: ") + zipPath, __FILE__, __LINE__);
        delete file;
        finishUpload(false, tr("Could not read the log file."));
        return;
    }
    const std::optional<ServiceEndpoints> endpoints = endpointSource ? endpointSource() : std::nullopt;
    const QUrl url = endpoints ? endpoints->httpUrl(QStringLiteral("/api/log-report")) : QUrl();
    // The session token travels as a cookie: only where nobody on the way can read it.
    if (!NetworkUtils::keepsTrafficPrivate(url)) {
        Logger::error(QStringLiteral("LogReportUploader: Not sending the report to \"%1\" - the session token goes "
                                     "only over https or to a loopback address")
                          .arg(url.toString()),
                      __FILE__, __LINE__);
        delete file;
        finishUpload(false, tr("Upload failed (network error)."));
        return;
    }
    // Set only once the file is sure to be sent: on the two early exits above the file is deleted
    // directly. As a QPointer it turns null by itself when the reply takes the file with it.
    packageFile = file;

    auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    body->append(textPart("trigger_type", triggerType));
    body->append(textPart("app_version", QCoreApplication::applicationVersion()));
    if (!notes.isEmpty()) body->append(textPart("notes", notes));
    const QString fileName = QFileInfo(zipPath).fileName();
    QHttpPart filePart;
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName));
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/zip"));
    // The zip is streamed from the device while the request runs, so the file has to stay open
    // until the reply has finished. Making it a child of the body, and the body a child of the
    // reply, gives it that lifetime.
    filePart.setBodyDevice(file);
    file->setParent(body);
    body->append(filePart);

    QNetworkRequest request(url);
    request.setRawHeader("Cookie", "auth_token=" + authToken.toUtf8());
    QNetworkReply* reply = networkManager.post(request, body);
    body->setParent(reply);
    connect(reply, &QNetworkReply::finished, this, &LogReportUploader::onReplyFinished);
    Logger::info(QStringLiteral("LogReportUploader: Uploading %1 (trigger=%2, attempt=%3)")
                     .arg(fileName, triggerType)
                     .arg(attemptCount + 1),
                 __FILE__, __LINE__);
}

void LogReportUploader::onReplyFinished() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) return;
    // Deletion is deferred because the reply is the sender of the signal being handled, and its
    // body is still read below. The package file therefore also stays open until cleanupPackage()
    // closes it.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == kCreated) {
        Logger::info(QStringLiteral("LogReportUploader: Upload succeeded (trigger=%1)").arg(triggerType), __FILE__,
                     __LINE__);
        finishUpload(true, QString());
        return;
    }
    const QString excerpt = describeReplyBody(reply, status);
    // With kMaxRetries at 3 there are at most four requests: 503 answers raise attemptCount to 1,
    // 2 and 3, and a fourth 503 falls through to the failure below. Other failures, network errors
    // included, are not retried. The package is kept for the retry, since cleanup happens only in
    // finishUpload().
    if (status == kServiceUnavailable && attemptCount < kMaxRetries) {
        ++attemptCount;
        Logger::warning(QStringLiteral("LogReportUploader: 503 received, retrying in 30 s (attempt %1/%2)%3")
                            .arg(attemptCount)
                            .arg(kMaxRetries)
                            .arg(excerpt),
                        __FILE__, __LINE__);
        QTimer::singleShot(retryDelayMs, this, &LogReportUploader::retryUpload);
        return;
    }
    Logger::error(QStringLiteral("LogReportUploader: Upload failed \u2014 status=%1, trigger=%2%3")
                      .arg(status)
                      .arg(triggerType, excerpt),
                  __FILE__, __LINE__);
    finishUpload(false, failureMessage(status));
}

void LogReportUploader::retryUpload() { sendRequest(); }

// A status of 0 means that no HTTP answer arrived, hence the network wording.
QString LogReportUploader::failureMessage(int status) {
    switch (status) {
        case 400:
            return tr("Invalid report format.");
        case 401:
            return tr("Authentication required. Please log in and try again.");
        case 413:
            return tr("Log file is too large to upload.");
        default:
            return status <= 0 ? tr("Upload failed (network error).") : tr("Upload failed (HTTP %1).").arg(status);
    }
}

QString LogReportUploader::describeReplyBody(QNetworkReply* reply, int status) {
    if (status == 0) return QStringLiteral(", error=\"%1\"").arg(reply->errorString());
    // One byte more than the limit is asked for, which tells a body of exactly 65536 bytes, still
    // quoted, from a longer one.
    const QByteArray body = reply->read(kLargestQuotedReplyBytes + 1);
    if (body.size() > kLargestQuotedReplyBytes) return QStringLiteral(", response not quoted (over 64 KiB)");
    // Redaction comes before the cut to 200 characters: a secret lying across the cut would
    // otherwise reach the redaction only in part.
    QString text = LogRedaction::redactSecretsInText(QString::fromUtf8(body).simplified());
    if (text.size() > kQuotedReplyCharacters) text = text.left(kQuotedReplyCharacters) + QStringLiteral("...");
    return text.isEmpty() ? QString() : QStringLiteral(", response=\"%1\"").arg(text);
}

void LogReportUploader::finishUpload(bool success, const QString& errorMessage) {
    // Cleanup has to come before the signal. A slot may call upload() for another package straight
    // away, and a cleanup after that would remove the new zip.
    cleanupPackage();
    emit uploadCompleted(success, errorMessage);
}

void LogReportUploader::cleanupPackage() {
    if (!deletePackageAfterUpload || zipPath.isEmpty()) return;
    // The reply is deleted later, so its file can still be open here; it is closed before the
    // package is removed.
    if (packageFile) packageFile->close();
    Logger::removeTemporaryLogPackage(zipPath);
    zipPath.clear();
}

// Trigger "a" with key "b" gives "logReport/lastUpload_a_b"; without a key it is
// "logReport/lastUpload_a", so each pair has its own limit.
QString LogReportUploader::lastUploadKey(const QString& trigger, const QString& key) {
    QString name = QStringLiteral("logReport/lastUpload_") + trigger;
    if (!key.isEmpty()) name += QStringLiteral("_") + key;
    return name;
}

bool LogReportUploader::canUploadNow(const QString& trigger, const QString& key, const QDateTime& now) {
    const QSettings store(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    const QDateTime last = store.value(lastUploadKey(trigger, key)).toDateTime();
    // No readable time stored means the upload may go ahead. The comparison is strict: 3600
    // seconds after the last upload is still too early, 3601 is enough.
    return !last.isValid() || last.secsTo(now) > kMinimumSecondsBetweenUploads;
}

// Neither upload() nor finishUpload() calls this, so a caller that wants the limit to count an
// upload has to record it.
void LogReportUploader::recordUploadTime(const QString& trigger, const QString& key, const QDateTime& now) {
    QSettings store(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    store.setValue(lastUploadKey(trigger, key), now);
}
