// The analytics ingestion paths over TLS: the program's analytics manager delivering to them, stored
// events and profiles, and refused input.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "AnalyticsIngestion.h"
#include "DevServiceFixture.h"
#include "IsolatedAppEnvironment.h"
#include "Signalling/FakeLinkClock.h"

using namespace DevServiceTest;
using Quillmere::Analytics::QuillmereAnalyticsManager;

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");

class AnalyticsIngestionTest : public DevServiceFixture {
protected:
    QStringList serviceArguments() const override { return {"--analytics-tokens", kToken}; }

    // Column values of a table in arrival order, read from the service's database.
    QStringList stored(const QString& table, const QString& column) const {
        QStringList values;
        {
            QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "analytics-test");
            database.setDatabaseName(DevService::AnalyticsIngestion::databasePath(scratch_.filePath("state")));
            if (database.open()) {
                QSqlQuery query(QStringLiteral("SELECT %1 FROM %2 ORDER BY seq").arg(column, table), database);
                while (query.next()) values.append(query.value(0).toString());
            }
        }
        QSqlDatabase::removeDatabase("analytics-test");
        return values;
    }

    int post(const QString& path, const QByteArray& body, const QByteArray& contentType) {
        const QString bodyFile = scratch_.filePath("post.body");
        QFile file(bodyFile);
        file.open(QIODevice::WriteOnly);
        file.write(body);
        file.close();
        QString output;
        runProgram(
            "/usr/bin/curl",
            {"-s", "--cacert", certificates_->caPath(), "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
             "-H", "Content-Type: " + contentType, "--data-binary", "@" + bodyFile, service_->httpsBase() + path},
            15000, &output);
        return output.trimmed().toInt();
    }

    void trustLabCa() {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(certificates_->caPath()));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
};

TEST_F(AnalyticsIngestionTest, ManagerDeliversEventsAndProfilesThatAreStoredOnce) {
    IsolatedAppEnvironment environment;
    trustLabCa();
    FakeLinkClock clock;
    QuillmereAnalyticsManager manager(clock);
    manager.setApiEndpoint(service_->httpsBase());
    manager.initialize();
    manager.configureProjects(kToken, {}, {}, {});
    manager.setUserConsent(true);
    manager.setEnvironment(Quillmere::Analytics::Environment::Production);
    manager.trackEvent("before sign-in", {});
    manager.setUserContext("user-1", QString());
    for (int i = 0; i < 60; ++i) manager.trackEvent("event" + QString::number(i), {{"index", i}});
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.queuedCount() == 0 && manager.inFlightCount() == 0; }, 15000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return environment.countInLog("Successfully updated user profile") == 1; }, 15000));
    EXPECT_EQ(environment.countInLog("profile update failed"), 0);

    QStringList names = stored("analytics_events", "event");
    ASSERT_EQ(names.size(), 61);
    names.sort(Qt::CaseSensitive);
    QStringList expected{"before sign-in"};
    for (int i = 0; i < 60; ++i) expected.append("event" + QString::number(i));
    expected.sort(Qt::CaseSensitive);
    EXPECT_EQ(names, expected);
    const QStringList users = stored("analytics_events", "distinct_id");
    EXPECT_EQ(users.count(""), 1);
    EXPECT_EQ(users.count("user-1"), 60);
    QStringList operations = stored("analytics_profiles", "operation");
    operations.sort();
    EXPECT_EQ(operations, (QStringList{"$set", "$set_once", "$union"}));

    // The same batch again (a lost answer) keeps one copy of each event.
    manager.trackEvent("once", {});
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.queuedCount() == 0 && manager.inFlightCount() == 0; }, 15000));
    const QStringList properties = stored("analytics_events", "properties");
    const QJsonObject last = QJsonDocument::fromJson(properties.last().toUtf8()).object();
    const QJsonArray again{QJsonObject{{"event", "once"}, {"properties", last}}};
    const QByteArray body =
        "data=" + QUrl::toPercentEncoding(QJsonDocument(again).toJson(QJsonDocument::Compact).toBase64());
    EXPECT_EQ(post("/track?ip=1", body, "application/x-www-form-urlencoded"), 200);
    EXPECT_EQ(stored("analytics_events", "event").count("once"), 1);
}

TEST_F(AnalyticsIngestionTest, MalformedOrForeignInputIsRefusedAndNothingIsStored) {
    const auto track = [](const QJsonArray& events) {
        return "data=" + QUrl::toPercentEncoding(QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64());
    };
    const auto event = [](const QString& token) {
        return QJsonObject{{"event", "e"}, {"properties", QJsonObject{{"token", token}, {"$insert_id", "id-1"}}}};
    };
    QJsonArray tooMany;
    for (int i = 0; i <= DevService::AnalyticsIngestion::kMaxBatch; ++i) tooMany.append(event(kToken));
    const auto profile = [](const QJsonObject& update) {
        return QJsonDocument(QJsonArray{update}).toJson(QJsonDocument::Compact);
    };
    const struct {
        const char* name;
        const char* path;
        QByteArray body;
        int status;
    } cases[] = {
        {"not form data", "/track", "events=1", 400},
        {"not base64", "/track", "data=%%%%", 400},
        {"not an array", "/track", "data=" + QUrl::toPercentEncoding(QByteArray("{}").toBase64()), 400},
        {"empty batch", "/track", track({}), 400},
        {"over fifty", "/track", track(tooMany), 400},
        {"no insert id", "/track", track({QJsonObject{{"event", "e"}, {"properties", QJsonObject{{"token", kToken}}}}}),
         400},
        {"unknown token", "/track", track({event("ffffffffffffffffffffffffffffffff")}), 401},
        {"profile not json", "/engage", "[", 400},
        {"two operations", "/engage",
         profile({{"$token", kToken}, {"$distinct_id", "u"}, {"$set", QJsonObject{}}, {"$union", QJsonObject{}}}), 400},
        {"no user", "/engage", profile({{"$token", kToken}, {"$set", QJsonObject{}}}), 400},
        {"profile unknown token", "/engage",
         profile({{"$token", "ffffffffffffffffffffffffffffffff"}, {"$distinct_id", "u"}, {"$set", QJsonObject{}}}),
         401},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(c.path, c.body,
                       c.path == QLatin1String("/track") ? "application/x-www-form-urlencoded" : "application/json"),
                  c.status)
            << c.name;
    EXPECT_TRUE(stored("analytics_events", "event").isEmpty());
    EXPECT_TRUE(stored("analytics_profiles", "operation").isEmpty());
    // Every request is noted by its path, refused ones too.
    QStringList paths;
    for (const auto& c : cases) paths.append(c.path);
    EXPECT_EQ(stored("analytics_requests", "path"), paths);
}

class AnalyticsIngestionOffTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override { return {}; }
};

TEST_F(AnalyticsIngestionOffTest, PathsAreAbsentWithoutProjectTokens) {
    EXPECT_EQ(post("/track?ip=1", "data=", "application/x-www-form-urlencoded"), 404);
    EXPECT_EQ(post("/engage", "[]", "application/json"), 404);
}

}  // namespace
