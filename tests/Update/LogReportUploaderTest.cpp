// The log report uploader against the real web service over TLS, and against canned answers on loopback for
// the statuses and replies the service does not give on request.
#include <gmock/gmock.h>

#include <QDir>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include "CannedHttpServer.h"
#include "Update/LogReportUploader.h"
#include "Utils/Logger.h"
#include "Utils/SupportLogPackage.h"
#include "support/IsolatedAppEnvironment.h"
#include "support/ProgramServiceFixture.h"
#include "support/ServiceDeployment.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int kWaitMs = 20000;

class LogReportUploaderTest : public QuillmereTest::ProgramServiceFixture {
protected:
    void SetUp() override {
        ProgramServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        account = mint("reporter@lab.test");
    }

    void TearDown() override { ProgramServiceFixture::TearDown(); }

    // A support package as the program makes it, in a folder of its own under the log-reports root.
    QString makePackage() {
        Logger::info("a line for the support package", __FILE__, __LINE__);
        QString path;
        EXPECT_TRUE(Logger::packageLogsForSupport(path, false, {}, false, Logger::LogReports, QString()));
        return path;
    }

    std::unique_ptr<LogReportUploader> uploader(const QString& base, const QString& token) {
        auto made = std::make_unique<LogReportUploader>(token);
        made->setEndpointSource([this, base] {
            return ServiceEndpoints::forBackend(
                "production", QuillmereTest::serviceDeployment(environment->root(), base, certificates_->caPath()));
        });
        made->setRetryDelayMs(10);
        return made;
    }

    // Runs one upload and returns (success, message).
    std::pair<bool, QString> run(LogReportUploader& sender, const QString& path, const QString& trigger = "vpn_failure",
                                 const QString& notes = {}) {
        QSignalSpy completed(&sender, &LogReportUploader::uploadCompleted);
        sender.upload(path, trigger, notes);
        EXPECT_TRUE(completed.count() == 1 || completed.wait(kWaitMs));
        QTest::qWait(50);
        EXPECT_EQ(completed.count(), 1) << "exactly one outcome per upload";
        if (completed.isEmpty()) return {false, "<no outcome>"};
        return {completed.first().at(0).toBool(), completed.first().at(1).toString()};
    }

    QJsonArray reports() const { return http_.get(control("/control/reports")).json().value("reports").toArray(); }

    DevServiceTest::Account account;
};

TEST_F(LogReportUploaderTest, StoresThePackageWithItsFieldsAndRemovesItWhenAsked) {
    for (const bool removeAfter : {true, false}) {
        SCOPED_TRACE(removeAfter);
        const QString path = makePackage();
        auto sender = uploader(service_->httpsBase(), account.token);
        sender->setDeletePackageAfterUpload(removeAfter);
        const QString notes = removeAfter ? "Server: s-1 \u2014 timed out" : QString();
        EXPECT_EQ(run(*sender, path, "vpn_failure", notes), std::make_pair(true, QString()));
        const QJsonObject stored = reports().last().toObject();
        EXPECT_EQ(stored.value("trigger_type").toString(), "vpn_failure");
        EXPECT_EQ(stored.value("notes").toString(), notes);
        EXPECT_EQ(stored.value("user_id").toString(), account.userId);
        QFile original(path);
        EXPECT_EQ(original.exists(), !removeAfter);
        EXPECT_EQ(QDir(QFileInfo(path).path()).exists(), !removeAfter) << "the package's own folder goes with it";
        if (!removeAfter) {
            ASSERT_TRUE(original.open(QIODevice::ReadOnly));
            EXPECT_EQ(stored.value("size").toInteger(), original.size());
            Logger::removeTemporaryLogPackage(path);
        }
    }
    EXPECT_EQ(reports().size(), 2);
    EXPECT_EQ(environment->countInLog("LogReportUploader: Upload succeeded (trigger=vpn_failure)"), 2);
}

TEST_F(LogReportUploaderTest, RetriesAnUnavailableServiceThreeTimes) {
    http_.postJson(control("/control/reports/unavailable"), {{"unavailable", true}});
    auto sender = uploader(service_->httpsBase(), account.token);
    sender->setDeletePackageAfterUpload(true);
    const QString path = makePackage();
    EXPECT_EQ(run(*sender, path), std::make_pair(false, QString("Upload failed (HTTP 503).")));
    for (const char* attempt : {"attempt 1/3", "attempt 2/3", "attempt 3/3"})
        EXPECT_EQ(environment->countInLog(QString("503 received, retrying in 30 s (%1)").arg(attempt)), 1) << attempt;
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_EQ(environment->countInLog(QString("trigger=vpn_failure, attempt=%1)").arg(attempt)), 1) << attempt;
    EXPECT_EQ(environment->countInLog("attempt=5"), 0);
    EXPECT_FALSE(QFile::exists(path));

    // The service comes back while the uploader waits: the retry stores the report.
    sender = uploader(service_->httpsBase(), account.token);
    const QString second = makePackage();
    QSignalSpy completed(sender.get(), &LogReportUploader::uploadCompleted);
    sender->setRetryDelayMs(1500);
    sender->upload(second, "user_report", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment->countInLog("attempt 1/3") == 2; }, kWaitMs));
    http_.postJson(control("/control/reports/unavailable"), {{"unavailable", false}});
    ASSERT_TRUE(completed.wait(kWaitMs));
    EXPECT_TRUE(completed.first().at(0).toBool());
    EXPECT_EQ(reports().size(), 1);
    Logger::removeTemporaryLogPackage(second);
}

TEST_F(LogReportUploaderTest, RefusedTokensAndUnreadablePackagesFailWithTheirMessages) {
    const QString path = makePackage();
    auto expired = uploader(service_->httpsBase(), mint("late@lab.test", -1).token);
    EXPECT_EQ(run(*expired, path),
              std::make_pair(false, QString("Authentication required. Please log in and try again.")));
    auto anonymous = uploader(service_->httpsBase(), "");
    EXPECT_EQ(run(*anonymous, path).second, "Authentication required. Please log in and try again.");
    auto missing = uploader(service_->httpsBase(), account.token);
    EXPECT_EQ(run(*missing, path + ".gone"), std::make_pair(false, QString("Could not read the log file.")));
    EXPECT_EQ(environment->countInLog("LogReportUploader: Cannot open zip: " + path + ".gone"), 1);
    // Nothing listens on the service's old port any more.
    const QString closedBase = service_->httpsBase();
    service_->stop();
    auto unreachable = uploader(closedBase, account.token);
    EXPECT_EQ(run(*unreachable, path).second, "Upload failed (network error).");
    EXPECT_TRUE(reports().isEmpty());
    Logger::removeTemporaryLogPackage(path);
}

// Plain http carries the token only to a loopback address; an address of this machine's own network stands
// for any other host, so nothing leaves the machine even if the check fails.
TEST_F(LogReportUploaderTest, SendsTheTokenOverPlainHttpOnlyToLoopback) {
    QHostAddress ownAddress;
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) ownAddress = address;
    if (ownAddress.isNull()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(ownAddress));
    const QString path = makePackage();
    auto refused =
        uploader(QString("http://%1:%2").arg(ownAddress.toString()).arg(listener.serverPort()), account.token);
    EXPECT_EQ(run(*refused, path), std::make_pair(false, QString("Upload failed (network error).")));
    EXPECT_FALSE(listener.hasPendingConnections());
    EXPECT_THAT(environment->currentLog().toStdString(), Not(HasSubstr(account.token.toStdString())));

    auto loopback = uploader(QString("http://127.0.0.1:%1").arg(service_->httpPort()), account.token);
    EXPECT_TRUE(run(*loopback, path).first);
    Logger::removeTemporaryLogPackage(path);
}

TEST_F(LogReportUploaderTest, ClassifiesAnswersAndQuotesOnlyShortRedactedBodies) {
    const QString secret = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    const struct {
        const char* name;
        int status;
        QByteArray body;
        QString message;
        QString logged;
    } cases[] = {
        {"200 is not 201", 200, "{}", "Upload failed (HTTP 200).", "status=200, trigger=vpn_failure, response=\"{}\""},
        {"400", 400, "bad", "Invalid report format.", "response=\"bad\""},
        {"413", 413, "", "Log file is too large to upload.", "status=413, trigger=vpn_failure\n"},
        {"500", 500, "  \n\t ", "Upload failed (HTTP 500).", "status=500, trigger=vpn_failure\n"},
        {"64 KiB quoted", 502, QByteArray(65536, 'x'), "Upload failed (HTTP 502).",
         "response=\"" + QString(200, 'x') + "...\""},
        {"over 64 KiB", 504, QByteArray(65537, 'x'), "Upload failed (HTTP 504).", "response not quoted (over 64 KiB)"},
        {"token masked", 418, "{\"access_token\": \"" + secret.toUtf8() + "\"}", "Upload failed (HTTP 418).",
         "status=418"},
    };
    const QString path = makePackage();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        CannedHttpServer canned;
        canned.answer(each.status, "application/json", each.body);
        auto sender = uploader(QString("http://127.0.0.1:%1").arg(canned.port()), account.token);
        EXPECT_EQ(run(*sender, path), std::make_pair(false, each.message));
        EXPECT_THAT(environment->currentLog().toStdString(), HasSubstr(each.logged.toStdString()));
        EXPECT_THAT(environment->currentLog().toStdString(), Not(HasSubstr(secret.toStdString())));
        ASSERT_EQ(canned.requests().size(), 1);
    }
    Logger::removeTemporaryLogPackage(path);
}

TEST_F(LogReportUploaderTest, SendsTheFormPartsInOrder) {
    const QString path = makePackage();
    for (const QString& notes : {QString(), QString("it dropped twice")}) {
        SCOPED_TRACE(notes.toStdString());
        CannedHttpServer canned;
        canned.answer(201, "application/json", "{\"id\":\"r\"}");
        auto sender = uploader(QString("http://127.0.0.1:%1").arg(canned.port()), account.token);
        EXPECT_TRUE(run(*sender, path, "user_report", notes).first);
        ASSERT_EQ(canned.requests().size(), 1);
        const QByteArray request = canned.requests().first();
        QStringList names;
        for (const QByteArray& line : request.split('\n'))
            if (line.startsWith("content-disposition: form-data; name=\"") ||
                line.startsWith("Content-Disposition: form-data; name=\""))
                names << QString::fromUtf8(line.split('"').at(1));
        const QStringList expected = notes.isEmpty() ? QStringList{"trigger_type", "app_version", "file"}
                                                     : QStringList{"trigger_type", "app_version", "notes", "file"};
        EXPECT_EQ(names, expected);
        EXPECT_THAT(request.toStdString(), HasSubstr("filename=\"" + QFileInfo(path).fileName().toStdString() + "\""));
    }
    Logger::removeTemporaryLogPackage(path);
}

TEST_F(LogReportUploaderTest, AnUploaderDestroyedBeforeTheReplyStillRemovesItsPackage) {
    CannedHttpServer canned;
    canned.answer(201, "application/json", "{}");
    const QString path = makePackage();
    auto sender = uploader(QString("http://127.0.0.1:%1").arg(canned.port()), account.token);
    sender->setDeletePackageAfterUpload(true);
    sender->upload(path, "vpn_failure", "");
    sender.reset();
    EXPECT_FALSE(QFile::exists(path));
}

TEST(LogReportUploaderLimitTest, AllowsOneUploadAnHourPerTriggerAndKey) {
    IsolatedAppEnvironment environment;
    const QDateTime now = QDateTime::currentDateTime();
    LogReportUploader::recordUploadTime("vpn_failure", "server-a", now.addSecs(-3600));
    LogReportUploader::recordUploadTime("vpn_failure", "server-b", now.addSecs(-3601));
    LogReportUploader::recordUploadTime("vpn_failure", "", now);
    const struct {
        const char* key;
        bool allowed;
    } cases[] = {{"server-a", false}, {"server-b", true}, {"server-c", true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.key);
        EXPECT_EQ(LogReportUploader::canUploadNow("vpn_failure", each.key, now), each.allowed);
    }
    EXPECT_FALSE(LogReportUploader::canUploadNow("vpn_failure", "", now));
    EXPECT_TRUE(LogReportUploader::canUploadNow("user_report", "server-a", now));
    const QSettings store("Quillmere", "QuillmereApp");
    EXPECT_TRUE(store.contains("logReport/lastUpload_vpn_failure_server-a"));
    EXPECT_TRUE(store.contains("logReport/lastUpload_vpn_failure"));
}

}  // namespace
