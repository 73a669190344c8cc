#pragma once

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Signalling/ServiceEndpoints.h"

class QFile;
class QNetworkReply;

// Sends one support log package to the service's log-report path for the signed-in user, retries a
// service that is briefly unavailable, and reports the outcome once through uploadCompleted. The static
// pair canUploadNow/recordUploadTime lets automatic reports keep to one an hour per trigger and key.
class LogReportUploader : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxRetries = 3;
    static constexpr int kRetryDelayMs = 30000;
    static constexpr qint64 kMinimumSecondsBetweenUploads = 3600;
    static constexpr qint64 kLargestQuotedReplyBytes = 65536;
    static constexpr int kQuotedReplyCharacters = 200;

    LogReportUploader(const QString& authToken, QObject* parent = nullptr);
    ~LogReportUploader() override;

    void setDeletePackageAfterUpload(bool deleteAfterUpload);
    // Tests point the uploader at their own service and shorten the wait before a retry.
    void setEndpointSource(ServiceEndpoints::Source source);
    void setRetryDelayMs(int delayMs);

    void upload(const QString& packagePath, const QString& trigger, const QString& reportNotes);

    static bool canUploadNow(const QString& trigger, const QString& key,
                             const QDateTime& now = QDateTime::currentDateTime());
    static void recordUploadTime(const QString& trigger, const QString& key,
                                 const QDateTime& now = QDateTime::currentDateTime());

    void cleanupPackage();

signals:
    void uploadCompleted(bool success, QString errorMessage);

private slots:
    void onReplyFinished();
    void retryUpload();

private:
    void sendRequest();
    void finishUpload(bool success, const QString& errorMessage);
    static QString describeReplyBody(QNetworkReply* reply, int status);
    static QString failureMessage(int status);
    static QString lastUploadKey(const QString& trigger, const QString& key);

    QNetworkAccessManager networkManager;
    QString authToken;
    QString zipPath;
    QString triggerType;
    QString notes;
    int attemptCount = 0;
    bool deletePackageAfterUpload = false;
    QPointer<QFile> packageFile;
    ServiceEndpoints::Source endpointSource;
    int retryDelayMs = kRetryDelayMs;
};
