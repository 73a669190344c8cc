#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "IsolatedAppEnvironment.h"
#include "SampleSecrets.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"
#include "Utils/SentryUploader.h"
#include "support/ReadFileBytes.h"

namespace {

constexpr int kUploadWaitMs = 20000;
const QString kBearerToken = QStringLiteral("opaque-session-token-123");

// The test's own ingestion endpoint on loopback.
class IngestionServer {
public:
    IngestionServer(const QString& outputDirectory, int status) : outputDirectory(outputDirectory) {
        QDir().mkpath(outputDirectory);
        process.start(QStringLiteral("python3"),
                      {QStringLiteral(QUILLMERE_INGESTION_SERVER), outputDirectory, QString::number(status)});
        if (process.waitForReadyRead(kUploadWaitMs)) port = process.readLine().trimmed().toInt();
    }
    ~IngestionServer() {
        process.kill();
        process.waitForFinished();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/1/envelope/").arg(port)); }
    QString stored(const QString& name) const { return outputDirectory + "/" + name; }

    int port = 0;

private:
    QString outputDirectory;
    QProcess process;
};

class SentryUploaderTest : public ::testing::Test {
protected:
    // Reports one error through a manager that sends to the server and waits for the outcome.
    QList<QVariant> reportTo(const QUrl& url, const QMap<QString, QString>& context) {
        SentryLogUploadManager manager(std::make_shared<SentryUploader>(url), &QDateTime::currentDateTime);
        QSignalSpy completed(&manager, &SentryLogUploadManager::uploadCompleted);
        manager.reportError(PIPE_BROKEN_AFTER_CONNECT, QStringLiteral("helper pipe broke"), context);
        EXPECT_TRUE(QTest::qWaitFor([&] { return completed.count() == 1; }, kUploadWaitMs));
        return completed.isEmpty() ? QList<QVariant>() : completed.takeFirst();
    }

    IsolatedAppEnvironment environment;
};

TEST_F(SentryUploaderTest, ReportReachesIngestionServerWithRedactedLogs) {
    IngestionServer server(environment.root() + "/received", 200);
    ASSERT_NE(server.port, 0);
    // Written past the program's logger, which redacts its own lines: a helper's log as it lies on disk.
    QFile helperLog(environment.root() + "/helper-logs/quillmere_helper_1.log");
    ASSERT_TRUE(helperLog.open(QIODevice::WriteOnly));
    helperLog.write(QString("PrivateKey = " + SampleSecretTexts::kBase64Key + "\nsession token " +
                            SampleSecretTexts::kUserWebToken + "\nAuthorization: Bearer " + kBearerToken + "\n")
                        .toUtf8());
    helperLog.close();

    const QMap<QString, QString> context{{"pipe", "helper"}, {"attempt", "3"}};
    const QList<QVariant> outcome = reportTo(server.url(), context);
    ASSERT_EQ(outcome.size(), 2);
    EXPECT_TRUE(outcome[1].toBool());

    const QJsonObject meta =
        QJsonDocument::fromJson(QuillmereTest::readFileBytes(server.stored("0_meta.json"))).object();
    EXPECT_EQ(meta["path"].toString(), "/api/1/envelope/");
    const QJsonArray parts = meta["parts"].toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toObject()["name"].toString(), "event");
    EXPECT_EQ(parts[0].toObject()["contentType"].toString(), "application/json");
    EXPECT_EQ(parts[1].toObject()["name"].toString(), "attachment");
    EXPECT_EQ(parts[1].toObject()["contentType"].toString(), "application/zip");
    EXPECT_TRUE(parts[1].toObject()["filename"].toString().startsWith("quillmere_logs_PIPE_BROKEN_AFTER_CONNECT_"));

    const QJsonObject event = QJsonDocument::fromJson(QuillmereTest::readFileBytes(server.stored("0_event"))).object();
    EXPECT_EQ(event["level"].toString(), "error");
    EXPECT_EQ(event["logger"].toString(), "sentry.log_upload");
    EXPECT_EQ(event["message"].toObject()["formatted"].toString(), "helper pipe broke");
    EXPECT_EQ(event["event_id"].toString().size(), 32);
    EXPECT_NEAR(event["timestamp"].toDouble(), QDateTime::currentSecsSinceEpoch(), 60);
    EXPECT_EQ(
        event["tags"].toObject(),
        (QJsonObject{{"error_type", "pipe_broken_after_connect"}, {"platform", "linux"}, {"app_version", "1.2.3"}}));
    EXPECT_EQ(event["extra"].toObject(), (QJsonObject{{"pipe", "helper"}, {"attempt", "3"}}));

    const QString attachment = server.stored("0_attachment");
    const QString currentLog = QFileInfo(Logger::getCurrentLogFilePath()).fileName();
    const QStringList entries = runForTest({"unzip", "-Z1", attachment}).split('\n');
    EXPECT_TRUE(entries.contains("./" + currentLog));
    EXPECT_TRUE(entries.contains("./quillmere_helper_1.log"));
    const QString packed = runForTest({"unzip", "-p", attachment});
    EXPECT_TRUE(packed.contains("PrivateKey = (redacted)"));
    EXPECT_TRUE(packed.contains("Bearer (redacted)"));
    for (const QString& secret : {SampleSecretTexts::kBase64Key, SampleSecretTexts::kUserWebToken, kBearerToken}) {
        EXPECT_FALSE(packed.contains(secret)) << secret.toStdString();
    }
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"quillmere_logs_*.zip"}).isEmpty());
}

TEST_F(SentryUploaderTest, RefusedReportCountsAsFailed) {
    IngestionServer server(environment.root() + "/received", 500);
    ASSERT_NE(server.port, 0);
    const QList<QVariant> outcome = reportTo(server.url(), {});
    ASSERT_EQ(outcome.size(), 2);
    EXPECT_FALSE(outcome[1].toBool());
    EXPECT_EQ(environment.countInLog("SentryUploader: Failed to capture event (HTTP 500"), 1);
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"quillmere_logs_*.zip"}).isEmpty());
}

TEST_F(SentryUploaderTest, UnreachableServerCountsAsFailed) {
    QUrl url;
    {
        const IngestionServer stopped(environment.root() + "/received", 200);
        url = stopped.url();
    }
    const QList<QVariant> outcome = reportTo(url, {});
    ASSERT_EQ(outcome.size(), 2);
    EXPECT_FALSE(outcome[1].toBool());
}

TEST_F(SentryUploaderTest, OnlyHttpOrHttpsUrlsSwitchReportingOn) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"not a url", false},
        {"ftp://127.0.0.1/upload", false},
        {"file:///tmp/reports", false},
        {"http://127.0.0.1:8080/api", true},
        {"https://ingest.invalid/api/1/envelope/", true},
    };
    for (const auto& [url, enabled] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(SentryUploader(QUrl(QString::fromLatin1(url))).isEnabled(), enabled);
    }
}

TEST_F(SentryUploaderTest, IngestionUrlComesFromTheSettings) {
    EXPECT_TRUE(SentryUploader::ingestionUrlFromSettings().isEmpty());
    QSettings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"))
        .setValue(SentryUploader::kIngestionUrlSettingsKey, "https://ingest.invalid/api");
    EXPECT_EQ(SentryUploader::ingestionUrlFromSettings(), QUrl("https://ingest.invalid/api"));
}

TEST_F(SentryUploaderTest, DeploymentIngestionUrlIsTheDefaultAndTheSettingStillWins) {
    const QString path = QDir::tempPath() + "/deployment-ingestion.ini";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[CrashReports]\nIngestionUrl=https://ingest.lab/api\n");
    file.close();
    const DeploymentSettings deployment = DeploymentSettings::load(path);
    EXPECT_EQ(SentryUploader::ingestionUrlFromSettings(deployment), QUrl("https://ingest.lab/api"));
    QSettings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"))
        .setValue(SentryUploader::kIngestionUrlSettingsKey, "https://ingest.invalid/api");
    EXPECT_EQ(SentryUploader::ingestionUrlFromSettings(deployment), QUrl("https://ingest.invalid/api"));
    QFile::remove(path);
}

}  // namespace
