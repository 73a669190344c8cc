// The analytics ingestion paths over TLS: the program's analytics manager delivering to them, stored
// events and profiles apart from those no signed-in link vouches for, refused input, and the bounds of
// what anyone holding the public project token can make the service store.

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "AnalyticsIngestion.h"
#include "DevServiceFixture.h"
#include "HttpFrontend.h"
#include "IsolatedAppEnvironment.h"
#include "ScriptedDevice.h"
#include "Signalling/FakeLinkClock.h"

using namespace DevServiceTest;
using Quillmere::Analytics::QuillmereAnalyticsManager;

namespace {

// The one project token the service is started with; requests carrying it pass the token check,
// while the malformed input test sends a different one to get 401.
const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");

// Starts the service with a single accepted token and gives the tests two ways in: raw requests
// through curl, whose source address can be chosen, and the program's own manager. Results are
// read from the service's SQLite file rather than from answers, because a 200 comes before the
// rows are written. A test therefore posts, calls waitForWrites(), and then reads with stored().
class AnalyticsIngestionTest : public DevServiceFixture {
protected:
    // Derived fixtures replace this list to set other limits. An override replaces it whole, so it
    // has to repeat the token option unless the paths are meant to be absent.
    QStringList serviceArguments() const override { return {"--analytics-tokens", kToken}; }

    // Column values of a table in arrival order, read from the service's database.
    QStringList stored(const QString& table, const QString& column) const {
        QStringList values;
        {
            // The connection and its query live in an inner block so that both are destroyed
            // before removeDatabase(); Qt wants no object left using a connection when it is
            // removed. That also frees the fixed connection name for the next call, which matters
            // because polling tests come here many times.
            QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "analytics-test");
            database.setDatabaseName(DevService::AnalyticsIngestion::databasePath(scratch_.filePath("state")));
            // A database that cannot be opened gives an empty list, which a polling caller takes
            // as "not there yet" and tries again.
            if (database.open()) {
                // Table and column names are pasted into the text because SQL placeholders can
                // stand for values but not for identifiers; callers pass literals.
                QSqlQuery query(QStringLiteral("SELECT %1 FROM %2 ORDER BY seq").arg(column, table), database);
                while (query.next()) values.append(query.value(0).toString());
            }
        }
        QSqlDatabase::removeDatabase("analytics-test");
        return values;
    }

    // Waits until the writer stored what was sent before: a last event, sent now, arrives.
    void waitForWrites() {
        const QString marker = newId();
        ASSERT_EQ(post("/track", trackBody({event(kToken, marker)}), "application/x-www-form-urlencoded"), 200);
        // Seeing the marker proves the earlier writes only because rows are stored in the order
        // they were sent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return stored("analytics_unverified_events", "insert_id").contains(marker); },
                                    15000));
    }
    // The token and insert id are put in last, so they win over entries of the same name in the
    // extra properties.
    static QJsonObject event(const QString& token, const QString& insertId, const QJsonObject& more = {}) {
        QJsonObject properties = more;
        properties.insert("token", token);
        properties.insert("$insert_id", insertId);
        return QJsonObject{{"event", "e"}, {"properties", properties}};
    }
    // Builds the form body: compact JSON, then base64, then percent encoding. The last step is
    // needed because base64 may contain '+', which form data reads as a space, and '=' and '/'.
    static QByteArray trackBody(const QJsonArray& events) {
        return "data=" + QUrl::toPercentEncoding(QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64());
    }

    int post(const QString& path, const QByteArray& body, const QByteArray& contentType,
             const QString& fromAddress = "127.0.0.1") {
        // The body goes through a file so that a large batch does not have to fit on a command
        // line, and --data-binary sends it byte for byte. The same file is overwritten by each
        // call, so calls must follow one another.
        const QString bodyFile = scratch_.filePath("post.body");
        QFile file(bodyFile);
        file.open(QIODevice::WriteOnly);
        file.write(body);
        // Closing flushes the buffered bytes; curl opens the file by name and would otherwise read
        // a short body.
        file.close();
        QString output;
        runProgram("/usr/bin/curl",
                   {"-s", "--cacert", certificates_->caPath(), "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                    "10", "--interface", fromAddress, "-H", "Content-Type: " + contentType, "--data-binary",
                    "@" + bodyFile, service_->httpsBase() + path},
                   15000, &output);
        return output.trimmed().toInt();
    }

    // The program's analytics as a consenting user's, sent to this service.
    void sendToTheService(QuillmereAnalyticsManager& manager) const {
        // The endpoint is set first so that nothing the manager does later goes elsewhere. Of the
        // four project arguments only the first is filled, with the token this service accepts.
        manager.setApiEndpoint(service_->httpsBase());
        manager.initialize();
        manager.configureProjects(kToken, {}, {}, {});
        manager.setUserConsent(true);
        manager.setEnvironment(Quillmere::Analytics::Environment::Production);
    }

    // Adds the lab's CA to the process-wide default, so it must run before the manager opens its
    // connections; without it their TLS handshake with the service would fail.
    void trustLabCa() {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(certificates_->caPath()));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
};

// Runs in three stages: the manager's own delivery, the same event sent a second time, and events
// that claim the user without a link to back them.
TEST_F(AnalyticsIngestionTest, ManagerDeliversEventsAndProfilesThatAreStoredOnce) {
    IsolatedAppEnvironment environment;
    trustLabCa();
    // The program's user is signed in: its link comes from the address its analytics come from.
    const Account account = mint("measured@lab.test");
    // The variable keeps the link in being for the whole test; the user's events count as verified
    // because of it.
    auto device = linkAs("measured-device", account, "client");
    // The manager takes its time from this clock, so the queue interval passes when the test
    // advances it and not by waiting.
    FakeLinkClock clock;
    QuillmereAnalyticsManager manager(clock);
    sendToTheService(manager);
    // Tracked before the user context is set, so it carries no linked user and is expected among
    // the unverified events below.
    manager.trackEvent("before sign-in", {});
    manager.setUserContext(account.userId, QString());
    // With the event before sign-in this makes 61, more than the fifty the service takes in one
    // batch, so delivery needs at least two requests.
    for (int i = 0; i < 60; ++i) manager.trackEvent("event" + QString::number(i), {{"index", i}});
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    // Both counts must be zero: an empty queue alone could still leave a batch on its way to the
    // service.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.queuedCount() == 0 && manager.inFlightCount() == 0; }, 15000));
    // The profile update is awaited through the log because the two counts above do not show
    // whether it succeeded.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return environment.countInLog("Successfully updated user profile") == 1; }, 15000));
    EXPECT_EQ(environment.countInLog("profile update failed"), 0);
    waitForWrites();

    QStringList names = stored("analytics_events", "event");
    ASSERT_EQ(names.size(), 60);
    // Both lists are sorted as text before comparing, since "event10" sorts ahead of "event2" and
    // a list built by counting up would not match.
    names.sort(Qt::CaseSensitive);
    QStringList expected;
    for (int i = 0; i < 60; ++i) expected.append("event" + QString::number(i));
    expected.sort(Qt::CaseSensitive);
    EXPECT_EQ(names, expected);
    // Together with the size of 60 checked above, this shows that no row in the verified table
    // belongs to another user.
    EXPECT_EQ(stored("analytics_events", "distinct_id").count(account.userId), 60);
    EXPECT_TRUE(stored("analytics_unverified_events", "event").contains("before sign-in"));
    // One profile update from the manager is stored as three rows, one per operation; sorting
    // leaves their order out of the check.
    QStringList operations = stored("analytics_profiles", "operation");
    operations.sort();
    EXPECT_EQ(operations, (QStringList{"$set", "$set_once", "$union"}));

    // The same batch again (a lost answer) keeps one copy of each event.
    manager.trackEvent("once", {});
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.queuedCount() == 0 && manager.inFlightCount() == 0; }, 15000));
    waitForWrites();
    // Rows come in arrival order, so the last verified one is "once". Its stored properties still
    // hold the token and insert id, so posting them again makes a true duplicate.
    const QStringList properties = stored("analytics_events", "properties");
    const QJsonObject last = QJsonDocument::fromJson(properties.last().toUtf8()).object();
    // A duplicate is still answered with 200 although no second row is kept, so a sender whose
    // first answer was lost can stop retrying.
    EXPECT_EQ(post("/track?ip=1", trackBody({QJsonObject{{"event", "once"}, {"properties", last}}}),
                   "application/x-www-form-urlencoded"),
              200);
    waitForWrites();
    EXPECT_EQ(stored("analytics_events", "event").count("once"), 1);

    // The same user named from another address, or a user with no link, is kept apart.
    const QJsonObject claimed{{"distinct_id", account.userId}};
    EXPECT_EQ(post("/track", trackBody({event(kToken, "elsewhere", claimed)}), "application/x-www-form-urlencoded",
                   "127.0.0.2"),
              200);
    EXPECT_EQ(post("/track", trackBody({event(kToken, "nobody", {{"distinct_id", "not-a-user"}})}),
                   "application/x-www-form-urlencoded"),
              200);
    waitForWrites();
    const QStringList unverified = stored("analytics_unverified_events", "insert_id");
    EXPECT_TRUE(unverified.contains("elsewhere"));
    EXPECT_TRUE(unverified.contains("nobody"));
    EXPECT_FALSE(stored("analytics_events", "insert_id").contains("elsewhere"));
}

// Fifty session reports, each with the statistics the program adds, make a batch well above the other paths' small
// bodies: the program's batch must reach the ingestion whole, not be refused in front of it.
TEST_F(AnalyticsIngestionTest, ABatchOfTheProgramsLargerEventsIsStored) {
    IsolatedAppEnvironment environment;
    trustLabCa();
    const Account account = mint("sessions@lab.test");
    auto device = linkAs("sessions-device", account, "client");
    FakeLinkClock clock;
    QuillmereAnalyticsManager manager(clock);
    sendToTheService(manager);
    manager.setUserContext(account.userId, "sessions@lab.test");
    // 2204918733 is above 2147483647, the largest 32-bit int, so the LL suffix gives it the 64-bit
    // type that a JSON value can be built from.
    const QJsonObject stats{{"bytesSent", 183452117},    {"bytesReceived", 2204918733LL}, {"degradationCount", 2},
                            {"recoveryCount", 2},        {"hadIntermittentIssues", true}, {"latencySampleCount", 1440},
                            {"avgLatencyMs", 23.4},      {"maxLatencyMs", 412.7},         {"minLatencyMs", 11.2},
                            {"latencyVariance", 1021.3}, {"latencyStdDev", 31.9}};
    // Fills exactly one batch. The duration grows by one with each report, so no two are alike.
    for (int i = 0; i < DevService::AnalyticsIngestion::kMaxBatch; ++i) {
        manager.trackVpnSessionEnded("9e9e9e9e-0000-4000-8000-0000000000aa", "Office server", 3600000 + i, true, false,
                                     true, "9e9e9e9e-0000-4000-8000-0000000000bb", stats);
    }
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.queuedCount() == 0 && manager.inFlightCount() == 0; }, 15000));
    waitForWrites();

    const QStringList properties = stored("analytics_events", "properties");
    EXPECT_EQ(properties.size(), DevService::AnalyticsIngestion::kMaxBatch);
    // The manager's request itself is not visible here, so an equal body is rebuilt from the
    // stored properties and measured. If the reports ever shrank below the general body limit,
    // this would fail and tell that the test no longer exercises the larger one.
    QJsonArray batch;
    for (const QString& text : properties) {
        batch.append(QJsonObject{{"event", "vpn_session_ended"},
                                 {"properties", QJsonDocument::fromJson(text.toUtf8()).object()}});
    }
    EXPECT_GT(trackBody(batch).size(), DevService::HttpFrontend::kMaxBodyBytes);
}

// Covers the time after a link has closed: the address it came from still vouches for its user,
// while the same claim from another address does not count.
TEST_F(AnalyticsIngestionTest, TheQuitEventSentAfterTheLinkClosedIsVerified) {
    const Account account = mint("leaving@lab.test");
    auto device = linkAs("leaving-device", account, "client");
    device->close();
    ASSERT_TRUE(device->waitClosed());
    // waitClosed() speaks for the device's end alone. Waiting until the service lists no links
    // makes sure the events below cannot be verified by a link that is still open.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return http_.get(control("/control/links")).json().value("links").toArray().isEmpty(); }, 5000));
    const QJsonObject claimed{{"distinct_id", account.userId}};
    EXPECT_EQ(post("/track", trackBody({event(kToken, "quit", claimed)}), "application/x-www-form-urlencoded"), 200);
    EXPECT_EQ(post("/track", trackBody({event(kToken, "quit-elsewhere", claimed)}), "application/x-www-form-urlencoded",
                   "127.0.0.2"),
              200);
    waitForWrites();
    // Comparing the whole list shows both that "quit" was verified and that nothing else was.
    EXPECT_EQ(stored("analytics_events", "insert_id"), QStringList{"quit"});
    EXPECT_TRUE(stored("analytics_unverified_events", "insert_id").contains("quit-elsewhere"));
}

// The program posts its profile as it starts, a moment before its link opens: a link that then opens from that address
// vouches for what the address sent for its user just before, and for nothing of another address or user.
TEST_F(AnalyticsIngestionTest, ALinkVouchesForWhatItsAddressSentForItsUserJustBefore) {
    const Account account = mint("early@lab.test");
    const QJsonObject claimed{{"distinct_id", account.userId}};
    // An empty $set is enough: the service stores a row for the operation whatever it contains.
    const QByteArray profile =
        QJsonDocument(
            QJsonArray{QJsonObject{{"$token", kToken}, {"$distinct_id", account.userId}, {"$set", QJsonObject{}}}})
            .toJson(QJsonDocument::Compact);
    // The first event meets every condition; each of the others breaks one of them: the address,
    // the user, or having a user at all.
    const struct {
        const char* insertId;
        QJsonObject properties;
        const char* from;
        bool vouched;
    } events[] = {{"early", claimed, "127.0.0.1", true},
                  {"early-elsewhere", claimed, "127.0.0.2", false},
                  {"early-other-user", {{"distinct_id", "someone-else"}}, "127.0.0.1", false},
                  {"early-no-user", {}, "127.0.0.1", false}};
    ASSERT_EQ(post("/engage", profile, "application/json"), 200);
    for (const auto& e : events)
        ASSERT_EQ(post("/track", trackBody({event(kToken, e.insertId, e.properties)}),
                       "application/x-www-form-urlencoded", e.from),
                  200)
            << e.insertId;
    waitForWrites();
    // Checked before the link exists, so that rows found verified later can only have got there
    // through its opening.
    ASSERT_TRUE(stored("analytics_events", "insert_id").isEmpty());
    ASSERT_EQ(stored("analytics_unverified_profiles", "operation"), QStringList{"$set"});

    auto device = linkAs("early-device", account, "client");
    // The events are read below without another wait, so this counts on their being moved no later
    // than the profile.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return stored("analytics_profiles", "operation") == QStringList{"$set"}; }, 15000));
    EXPECT_TRUE(stored("analytics_unverified_profiles", "operation").isEmpty());
    const QStringList verified = stored("analytics_events", "insert_id");
    const QStringList unverified = stored("analytics_unverified_events", "insert_id");
    for (const auto& e : events) {
        // Checking both tables shows that a vouched row is moved and not copied, and that the
        // others stay where they were.
        EXPECT_EQ(verified.contains(e.insertId), e.vouched) << e.insertId;
        EXPECT_EQ(unverified.contains(e.insertId), !e.vouched) << e.insertId;
    }
}

TEST_F(AnalyticsIngestionTest, MalformedOrForeignInputIsRefusedAndNothingIsStored) {
    const auto track = [](const QJsonArray& events) { return trackBody(events); };
    // This lambda hides the fixture's function of the same name inside the test, hence the
    // qualified call.
    const auto event = [](const QString& token) { return AnalyticsIngestionTest::event(token, "id-1"); };
    QJsonArray tooMany;
    // The "<=" is meant: it makes kMaxBatch + 1 events, one more than is accepted.
    for (int i = 0; i <= DevService::AnalyticsIngestion::kMaxBatch; ++i) tooMany.append(event(kToken));
    const auto profile = [](const QJsonObject& update) {
        return QJsonDocument(QJsonArray{update}).toJson(QJsonDocument::Compact);
    };
    // Malformed input expects 400. The two cases with an unknown token are well formed otherwise
    // and expect 401, so they show that the token itself is checked on both paths.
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
    waitForWrites();
    EXPECT_TRUE(stored("analytics_events", "event").isEmpty());
    EXPECT_EQ(stored("analytics_unverified_events", "event").size(), 1);  // the marker alone
    EXPECT_TRUE(stored("analytics_profiles", "operation").isEmpty());
    EXPECT_TRUE(stored("analytics_unverified_profiles", "operation").isEmpty());
    // Every request is counted by its path, refused ones too (the marker's among them).
    int trackRequests = 1, engageRequests = 0;
    // The conditional yields the counter itself, so the increment applies to the one chosen. The
    // seven /track cases and the marker make 8, the four /engage cases 4.
    for (const auto& c : cases) ++(c.path == QLatin1String("/track") ? trackRequests : engageRequests);
    EXPECT_EQ(http_.get(control("/control/analytics/requests")).json(),
              (QJsonObject{{"track", trackRequests}, {"engage", engageRequests}}));
}

// Sets a small database limit, and a request rate high enough that the hundred batches and the
// marker, 101 requests, are not refused for their number.
class AnalyticsIngestionBoundsTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override {
        return {"--analytics-tokens",      kToken, "--analytics-requests-per-minute", "200", "--analytics-max-bytes",
                QString::number(kMaxBytes)};
    }
    static constexpr qint64 kMaxBytes = 256 * 1024;

    // Counts pages in use, not the file's length: deleting rows leaves free pages in the file for
    // reuse. With 100 pages, 20 of them free, and 4096 bytes a page, the result is 80 * 4096 =
    // 327680. It stays 0 if any of the three values cannot be read.
    qint64 storedBytes() const {
        qint64 bytes = 0;
        {
            QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "analytics-size");
            database.setDatabaseName(DevService::AnalyticsIngestion::databasePath(scratch_.filePath("state")));
            if (database.open()) {
                QSqlQuery pages("PRAGMA page_count", database);
                QSqlQuery free("PRAGMA freelist_count", database);
                QSqlQuery size("PRAGMA page_size", database);
                if (pages.next() && free.next() && size.next()) {
                    bytes = (pages.value(0).toLongLong() - free.value(0).toLongLong()) * size.value(0).toLongLong();
                }
            }
        }
        QSqlDatabase::removeDatabase("analytics-size");
        return bytes;
    }
    // Write-ahead logging is recorded in the database file itself, so a separate connection sees
    // the mode the service chose.
    QString journalMode() const {
        QString mode;
        {
            QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "analytics-mode");
            database.setDatabaseName(DevService::AnalyticsIngestion::databasePath(scratch_.filePath("state")));
            if (database.open()) {
                QSqlQuery query("PRAGMA journal_mode", database);
                if (query.next()) mode = query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase("analytics-mode");
        return mode;
    }
};

TEST_F(AnalyticsIngestionBoundsTest, StoresWithinItsSize) {
    EXPECT_EQ(journalMode(), "wal");
    // Twelve times the database's size in events: the newest stay, the oldest make room.
    const QString padding(600, 'p');
    // 100 requests of 50 events with 600 characters of padding make 3,000,000 bytes before any
    // other field, against a limit of 262144.
    constexpr int kRequests = 100;
    for (int request = 0; request < kRequests; ++request) {
        QJsonArray events;
        for (int i = 0; i < DevService::AnalyticsIngestion::kMaxBatch; ++i) {
            events.append(event(kToken, QStringLiteral("%1-%2").arg(request).arg(i), {{"padding", padding}}));
        }
        ASSERT_EQ(https_->post(service_->httpsBase() + "/track", trackBody(events), "application/x-www-form-urlencoded")
                      .status,
                  200)
            << request;
    }
    waitForWrites();
    // A loose bound of 1 MiB, yet well below the 3 MB sent, so it still fails if nothing is
    // trimmed.
    EXPECT_LT(storedBytes(), 4 * kMaxBytes);
    const QStringList kept = stored("analytics_unverified_events", "insert_id");
    // The first event of the last request must have survived and the first event of the first must
    // be gone, which shows that trimming goes by age.
    EXPECT_TRUE(kept.contains(QStringLiteral("%1-0").arg(kRequests - 1)));
    EXPECT_FALSE(kept.contains("0-0"));
}

// The rate is set high so that the size limit alone decides what is lost, and the limit is large
// enough for several senders' rows to compete for room.
class AnalyticsIngestionFairTrimTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override {
        return {"--analytics-tokens",      kToken, "--analytics-requests-per-minute", "1000", "--analytics-max-bytes",
                QString::number(kMaxBytes)};
    }
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    // The database's files as they take room on disk: the database, its WAL and its shared memory index.
    qint64 filesOnDisk() const {
        const QString path = DevService::AnalyticsIngestion::databasePath(scratch_.filePath("state"));
        qint64 bytes = 0;
        // The WAL is counted because new rows are written there before they reach the main file. A
        // file that does not exist adds 0.
        for (const char* suffix : {"", "-wal", "-shm"}) bytes += QFileInfo(path + suffix).size();
        return bytes;
    }
    // A full batch whose insert ids share a prefix: "spray-3" gives "spray-3-0" to "spray-3-49",
    // so a test can count a sender's rows by prefix or look for one batch's first event.
    static QByteArray batch(const QString& prefix, const QJsonObject& more) {
        QJsonArray events;
        for (int i = 0; i < DevService::AnalyticsIngestion::kMaxBatch; ++i) {
            events.append(event(kToken, QStringLiteral("%1-%2").arg(prefix).arg(i), more));
        }
        return trackBody(events);
    }
};

TEST_F(AnalyticsIngestionFairTrimTest, TheLargestSendersGoFirstAndTheFilesStayWithinTheSize) {
    // Two accounts behind one address; the victim's own events and its events before sign-in.
    const Account victim = mint("victim@lab.test");
    const Account flooder = mint("flooder@lab.test");
    auto victimDevice = linkAs("victim-device", victim, "client");
    auto flooderDevice = linkAs("flooder-device", flooder, "client");
    const auto postHere = [&](const QByteArray& body) {
        return https_->post(service_->httpsBase() + "/track", body, "application/x-www-form-urlencoded").status;
    };
    ASSERT_EQ(postHere(batch("victim", {{"distinct_id", victim.userId}})), 200);
    ASSERT_EQ(postHere(batch("victim-anonymous", {})), 200);
    waitForWrites();

    // Events naming anybody from another address, beyond the size: the sprayer's oldest make room.
    const QString padding(600, 'p');
    qint64 largestOnDisk = 0;
    // The padding alone is 40 * 50 * 600 = 1,200,000 bytes, above the limit of 1048576, so rows
    // have to go in each of the two floods.
    constexpr int kRequests = 40;
    for (int request = 0; request < kRequests; ++request) {
        // Every request names a different user, so by user the sprayer looks like forty small
        // senders; the address is what ties its rows together.
        ASSERT_EQ(post("/track",
                       batch(QStringLiteral("spray-%1").arg(request),
                             {{"distinct_id", QStringLiteral("anybody-%1").arg(request)}, {"padding", padding}}),
                       "application/x-www-form-urlencoded", "127.0.0.2"),
                  200);
        // Sampled after each request because the files may peak in the middle of the flood, which
        // a look at the end would miss.
        largestOnDisk = std::max(largestOnDisk, filesOnDisk());
    }
    waitForWrites();
    const QStringList unverified = stored("analytics_unverified_events", "insert_id");
    // The victim's events without a user survive in full although they are older than all of the
    // spray: size of sender counts before age.
    EXPECT_EQ(unverified.filter(QRegularExpression("^victim-anonymous-")).size(),
              DevService::AnalyticsIngestion::kMaxBatch);
    EXPECT_FALSE(unverified.contains("spray-0-0"));
    EXPECT_TRUE(unverified.contains(QStringLiteral("spray-%1-0").arg(kRequests - 1)));

    // The flooder's own events from the victim's address, beyond the size: unverified rows go first, then the
    // flooder's oldest.
    for (int request = 0; request < kRequests; ++request) {
        // The flooder has a link, so these rows are verified, and it shares the victim's address;
        // here the account has to tell the two apart.
        ASSERT_EQ(postHere(batch(QStringLiteral("flood-%1").arg(request),
                                 {{"distinct_id", flooder.userId}, {"padding", padding}})),
                  200);
        largestOnDisk = std::max(largestOnDisk, filesOnDisk());
    }
    // Unverified rows, a marker's too, make room first now: the flooder's last event tells the writes are done.
    const QString last =
        QStringLiteral("flood-%1-%2").arg(kRequests - 1).arg(DevService::AnalyticsIngestion::kMaxBatch - 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored("analytics_events", "insert_id").contains(last); }, 15000));
    largestOnDisk = std::max(largestOnDisk, filesOnDisk());
    const QStringList verified = stored("analytics_events", "insert_id");
    // The pattern would match "victim-anonymous-" too, but those rows were never verified, so this
    // counts the victim's own fifty.
    EXPECT_EQ(verified.filter(QRegularExpression("^victim-")).size(), DevService::AnalyticsIngestion::kMaxBatch);
    EXPECT_FALSE(verified.contains("flood-0-0"));
    EXPECT_TRUE(verified.contains(QStringLiteral("flood-%1-0").arg(kRequests - 1)));
    EXPECT_LE(largestOnDisk, kMaxBytes);
}

// By account or by address the heavy sender leads with 100 events against 50, but the /24 as a
// whole holds 60 * 50 = 3000. Trimming that looked only at single accounts or addresses would take
// the heavy sender's rows first.
TEST_F(AnalyticsIngestionFairTrimTest, SendersSpreadOverOneNetworkLoseTheirOwnEventsNotAHeavySenderElsewhere) {
    // One heavy sender, then sixty addresses of one /24, each with half as many events under accounts of their own,
    // twice the database's size together: the heavy sender holds the most by account and by address.
    const QString padding(600, 'p');
    for (int request = 0; request < 2; ++request) {
        ASSERT_EQ(post("/track",
                       batch(QStringLiteral("heavy-%1").arg(request), {{"distinct_id", "heavy"}, {"padding", padding}}),
                       "application/x-www-form-urlencoded"),
                  200);
    }
    for (int address = 1; address <= 60; ++address) {
        const QString sender = QStringLiteral("spread-%1").arg(address);
        ASSERT_EQ(post("/track", batch(sender, {{"distinct_id", sender}, {"padding", padding}}),
                       "application/x-www-form-urlencoded", QStringLiteral("127.0.9.%1").arg(address)),
                  200);
    }
    waitForWrites();
    const QStringList kept = stored("analytics_unverified_events", "insert_id");
    EXPECT_EQ(kept.filter(QRegularExpression("^heavy-")).size(), 2 * DevService::AnalyticsIngestion::kMaxBatch);
    // Fewer than 1500 of the 3000 spread events may be left, so the room was made at the network's
    // expense.
    EXPECT_LT(kept.filter(QRegularExpression("^spread-")).size(), 60 * DevService::AnalyticsIngestion::kMaxBatch / 2);
}

class AnalyticsIngestionRateTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override {
        return {"--analytics-tokens", kToken, "--analytics-requests-per-minute", "5"};
    }
};

TEST_F(AnalyticsIngestionRateTest, EachCallerHasItsRate) {
    const QByteArray profile =
        QJsonDocument(QJsonArray{QJsonObject{{"$token", kToken}, {"$distinct_id", "u"}, {"$set", QJsonObject{}}}})
            .toJson(QJsonDocument::Compact);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/engage", profile, "application/json"), 200) << i;
    EXPECT_EQ(post("/engage", profile, "application/json"), 429);
    // Both paths draw on one allowance per address: the five profile posts leave nothing for an
    // event.
    EXPECT_EQ(post("/track", trackBody({event(kToken, "other")}), "application/x-www-form-urlencoded"), 429);
    EXPECT_EQ(post("/engage", profile, "application/json", "127.0.0.2"), 200) << "another address has its own";
}

class AnalyticsIngestionRetentionTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override {
        return {"--analytics-tokens", kToken, "--analytics-keep-seconds", "2"};
    }
};

TEST_F(AnalyticsIngestionRetentionTest, EventsGoWhenTheirTimeIsUp) {
    // The marker itself is the event under test; no other is sent.
    waitForWrites();
    // Has to be read while the marker is still within the two seconds it is kept.
    ASSERT_EQ(stored("analytics_unverified_events", "insert_id").size(), 1);
    // The wait is far longer than the two seconds because the row need not be deleted the moment
    // it expires.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stored("analytics_unverified_events", "insert_id").isEmpty(); }, 30000));
}

class AnalyticsIngestionOffTest : public AnalyticsIngestionTest {
protected:
    QStringList serviceArguments() const override { return {}; }
};

TEST_F(AnalyticsIngestionOffTest, PathsAreAbsentWithoutProjectTokens) {
    // A 404, rather than the 400 or 401 of refused input, shows that the path itself is missing.
    EXPECT_EQ(post("/track?ip=1", "data=", "application/x-www-form-urlencoded"), 404);
    EXPECT_EQ(post("/engage", "[]", "application/json"), 404);
}

}  // namespace
