#pragma once

#include <QJsonObject>
#include <QUrl>

#include "Utils/DeploymentSettings.h"
#include "Utils/ICrashReportUploader.h"

// Posts a crash event (JSON) and its zip attachment as one multipart form to the ingestion URL.
class SentryUploader : public ICrashReportUploader {
public:
    static constexpr const char* kIngestionUrlSettingsKey = "CrashReports/IngestionUrl";

    // An empty or non-HTTP(S) URL leaves the uploader switched off.
    explicit SentryUploader(const QUrl& ingestionUrl);
    // The URL from the program's settings store.
    // The user's setting, else the deployment's ingestion URL.
    static QUrl ingestionUrlFromSettings(const DeploymentSettings& deployment = DeploymentSettings::instance());

    bool isEnabled() const override;
    bool uploadLogs(CriticalErrorType type, const QString& message, const QString& packagePath,
                    const QMap<QString, QString>& context) override;

    static QJsonObject createEvent(const QString& message);
    static void addTags(QJsonObject& event, CriticalErrorType type);
    static void addExtra(QJsonObject& event, const QMap<QString, QString>& context);

private:
    QUrl ingestionUrl;
};
