/*
 * Drives the analytics manager and its helpers against a loopback HTTP endpoint and checks what
 * arrives there, what is left in the failed-events file, what the counters show and what is
 * logged. Manager time moves when a test calls clock.advance, while network traffic takes real
 * time and is awaited with QTest waits that keep the event loop running. The fixture's start
 * brings a manager up for production, track fills its queue, flush lets the timer fire and awaits
 * the answers, and sentEvents decodes what came in. Saved files carry over between managers within
 * a test, which plays out restarts.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>

#include "Analytics/AnalyticsStartup.h"
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Analytics/SessionAnalytics.h"
#include "Analytics/UpdateAnalytics.h"
#include "IsolatedAppEnvironment.h"
#include "LoopbackHttpEndpoint.h"
#include "Signalling/FakeLinkClock.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/IUserIdSource.h"

using namespace Quillmere::Analytics;

namespace {

// Upper bound in real milliseconds for one wait. A wait ends as soon as its condition holds, so a
// passing test does not take this long.
constexpr int kWaitMs = 10000;
const QString kProductionToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kStagingToken = QStringLiteral("fedcba9876543210fedcba9876543210");

// Undoes the wire form from the outside in: drop the five characters of "data=", undo the
// percent-encoding, then the base64, then parse the JSON. A body without that prefix, such as the
// plain JSON of a profile update, gives an empty array and so adds no events to sentEvents.
QJsonArray decodeBatch(const QByteArray& body) {
    if (!body.startsWith("data=")) return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(QByteArray::fromPercentEncoding(body.mid(5)))).array();
}

// A loopback port nobody listens on.
QString refusingOrigin() {
    // The server exists only to have the system pick a free port. It closes when this function
    // returns, after the port number has gone into the text, so later connections to that port are
    // refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

// A file that is absent, cannot be opened or holds no JSON array gives an empty array too, so a
// test that means "there is no file" asks QFile::exists instead.
QJsonArray readJsonFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
}

// Managers are made inside the test bodies and so end before the members here. The members are
// built in the order they are declared, the isolated environment first and the endpoint after it,
// and are destroyed in reverse.
class AnalyticsManagerTest : public ::testing::Test {
protected:
    // Consent and endpoint are set before initialize, because initialize already decides about
    // events saved by an earlier run: it loads them or, without consent, they are deleted. The
    // manager comes back in Production with its own token, while the other three environments
    // share the staging token.
    std::unique_ptr<QuillmereAnalyticsManager> start(const QString& origin) {
        auto manager = std::make_unique<QuillmereAnalyticsManager>(clock);
        manager->setApiEndpoint(origin);
        manager->setUserConsent(consentAtStart);
        manager->initialize();
        manager->configureProjects(kProductionToken, kStagingToken, kStagingToken, kStagingToken);
        manager->setEnvironment(Environment::Production);
        return manager;
    }

    // The number goes into the name and into the "index" property: track(manager, 2) gives event0
    // with index 0 and event1 with index 1. Tests use the index to put batches back in order.
    void track(QuillmereAnalyticsManager& manager, int count, const QString& prefix = QStringLiteral("event")) {
        for (int i = 0; i < count; ++i) manager.trackEvent(prefix + QString::number(i), {{"index", i}});
    }

    // Runs the queue timer once and waits for every answer.
    void flush(QuillmereAnalyticsManager& manager, qint64 advanceMs = QuillmereAnalyticsManager::kQueueIntervalMs) {
        // Taken before the clock moves. The in-flight count is also zero before anything was sent,
        // so the wait asks for at least one new request as well; otherwise it could end at once.
        const qsizetype before = endpoint.requests.size();
        clock.advance(advanceMs);
        EXPECT_TRUE(QTest::qWaitFor([&] { return manager.inFlightCount() == 0 && endpoint.requests.size() > before; },
                                    kWaitMs));
        // Turns the event loop a little longer for answers the in-flight count does not cover,
        // such as that of a retried batch.
        QTest::qWait(20);
    }

    // Events come in the order their requests arrived, and within a request in batch order. With
    // more than one batch the overall order is therefore not the order of tracking.
    QJsonArray sentEvents() const {
        QJsonArray all;
        for (const auto& request : endpoint.requests)
            for (const QJsonValue& event : decodeBatch(request.body)) all.append(event);
        return all;
    }

    // Events that a run against a refusing endpoint keeps on disk when it ends.
    void keepEventsOnDisk(int count) {
        auto manager = start(refusingOrigin());
        track(*manager, count, QStringLiteral("earlier"));
        manager->shutdown();
        ASSERT_EQ(readJsonFile(QuillmereAnalyticsManager::failedEventsFilePath()).size(), count + 1);
    }

    IsolatedAppEnvironment environment;
    FakeLinkClock clock;
    LoopbackHttpEndpoint endpoint;
    // Read by each call of start, so a test that wants a run without consent must change it before
    // that call.
    bool consentAtStart = true;
};

// This lookup minds upper and lower case: "staging" is unknown to it and falls back to Production,
// and "server" falls back to Client. Values outside the enums, forced here by the casts 7 and 5,
// turn into fallback texts instead of failing.
TEST(AnalyticsTypesTest, NamesConvertBothWaysAndUnknownTextsFallBack) {
    EXPECT_EQ(environmentFromString("Staging"), Environment::Staging);
    EXPECT_EQ(environmentFromString("staging"), Environment::Production);
    EXPECT_EQ(environmentToString(static_cast<Environment>(7)), "Production");
    EXPECT_EQ(operationModeFromString("server"), OperationMode::Client);
    EXPECT_EQ(operationModeToString(static_cast<OperationMode>(5)), "Unknown");
}

TEST_F(AnalyticsManagerTest, BackendNamesPickEnvironmentsAndEachChoiceStartsANewSession) {
    QuillmereAnalyticsManager manager(clock);
    // Unlike environmentFromString, back-end names match in any case ("DEV", "LocalHost"), and an
    // unknown one means Production. "staging" stands twice in a row to show that choosing the same
    // environment again still starts a new session.
    const struct {
        const char* backend;
        Environment expected;
    } cases[] = {{"Stage", Environment::Staging},   {"DEV", Environment::Development},
                 {"LocalHost", Environment::Local}, {"prod", Environment::Production},
                 {"staging", Environment::Staging}, {"staging", Environment::Staging},
                 {"other", Environment::Production}};
    for (const auto& c : cases) {
        const QString before = manager.currentSessionId();
        manager.setEnvironmentFromBackend(c.backend);
        EXPECT_EQ(manager.currentEnvironment(), c.expected) << c.backend;
        EXPECT_NE(manager.currentSessionId(), before) << c.backend;
    }
    // An empty name counts as no choice at all, so the session goes on.
    const QString before = manager.currentSessionId();
    manager.setEnvironmentFromBackend(QString());
    EXPECT_EQ(manager.currentSessionId(), before);
}

TEST_F(AnalyticsManagerTest, EndpointTextsPickEnvironmentsAndAnUnchangedOneKeepsTheSession) {
    QuillmereAnalyticsManager manager(clock);
    const struct {
        const char* url;
        Environment expected;
    } cases[] = {{"https://staging.example.org", Environment::Staging},
                 {"10.0.0.5", Environment::Local},
                 {"https://10.0.0.5", Environment::Production},
                 {"https://api.dev.example.org", Environment::Development}};
    for (const auto& c : cases) {
        manager.environmentFromEndpoint(c.url);
        EXPECT_EQ(manager.currentEnvironment(), c.expected) << c.url;
    }
    const QString before = manager.currentSessionId();
    // A different address that leads to the same environment changes nothing. This differs from
    // setEnvironmentFromBackend, where a repeated choice renews the session.
    manager.environmentFromEndpoint("https://dev.example.org");
    EXPECT_EQ(manager.currentSessionId(), before);
}

// Values outside 0 to 1 are pulled to the nearer end instead of being refused: 1.5 becomes 1.0 and
// -0.2 becomes 0.0.
TEST_F(AnalyticsManagerTest, SamplingRateIsBounded) {
    QuillmereAnalyticsManager manager(clock);
    manager.setSamplingRate(1.5);
    EXPECT_EQ(manager.currentSamplingRate(), 1.0);
    manager.setSamplingRate(-0.2);
    EXPECT_EQ(manager.currentSamplingRate(), 0.0);
}

// Three conditions are taken in turn: consent, a token for the current environment, and the
// enabled switch. Before each check the condition tested earlier is put right again, so that only
// one of them can explain the empty queue.
TEST_F(AnalyticsManagerTest, WithoutConsentOrTokenNothingIsQueued) {
    auto manager = start(endpoint.origin());
    manager->setUserConsent(false);
    track(*manager, 3);
    EXPECT_EQ(manager->queuedCount(), 0);
    manager->setUserConsent(true);
    // Only production has a token now, so the switch to staging below leaves the manager without
    // one although consent is given.
    manager->configureProjects(kProductionToken, QString(), QString(), QString());
    manager->setEnvironment(Environment::Staging);
    track(*manager, 3);
    EXPECT_EQ(manager->queuedCount(), 0);
    // Production has its token again and consent stands, which leaves setEnabled(false) as the one
    // reason for the third zero.
    manager->setEnvironment(Environment::Production);
    manager->setEnabled(false);
    track(*manager, 3);
    EXPECT_EQ(manager->queuedCount(), 0);
}

TEST_F(AnalyticsManagerTest, EventsCarryTheCommonPropertiesOverTheCallersOnes) {
    auto manager = start(endpoint.origin());
    // The caller tries to set two common properties and one of its own. The common ones must win
    // and "own" must come through untouched.
    manager->trackEvent("signed_out_event", {{"timestamp", "caller"}, {"sessionId", "caller"}, {"own", 7}});
    // Also sends profile updates to the endpoint. They do not disturb the count of two events
    // below, since decodeBatch gives nothing for their bodies.
    manager->setUserContext("user-1", QString());
    manager->trackEvent("signed_in_event", {});
    flush(*manager);
    const QJsonArray events = sentEvents();
    ASSERT_EQ(events.size(), 2);
    const QJsonObject signedOut = events[0].toObject()["properties"].toObject();
    EXPECT_EQ(events[0].toObject()["event"], "signed_out_event");
    EXPECT_NE(signedOut["timestamp"], "caller");
    EXPECT_NE(signedOut["sessionId"], "caller");
    EXPECT_EQ(signedOut["own"], 7);
    EXPECT_EQ(signedOut["token"], kProductionToken);
    EXPECT_EQ(signedOut["$os"], "Linux");
    EXPECT_EQ(signedOut["deviceType"], "PC");
    EXPECT_EQ(signedOut["environment"], "Production");
    EXPECT_EQ(signedOut["operationMode"], "Client");
    // The first event is sent after the sign-in but was tracked before it. Properties are fixed at
    // tracking time, so it carries no user at all.
    EXPECT_FALSE(signedOut.contains("userId") || signedOut.contains("distinct_id") || signedOut.contains("userEmail"));
    // These depend on the machine or the build, so the test asks only that they are filled in.
    for (const char* key : {"$os_version", "$app_version_string", "updateChannel", "$locale", "deviceModel",
                            "architecture", "buildAbi", "$timezone", "$insert_id"})
        EXPECT_FALSE(signedOut[key].toString().isEmpty()) << key;
    const QJsonObject signedIn = events[1].toObject()["properties"].toObject();
    EXPECT_EQ(signedIn["userId"], "user-1");
    EXPECT_EQ(signedIn["distinct_id"], "user-1");
    // Setting the user starts a new session, which keeps events from before the sign-in apart from
    // those after it.
    EXPECT_NE(signedIn["sessionId"], signedOut["sessionId"]);
    EXPECT_NE(signedIn["$insert_id"], signedOut["$insert_id"]);
}

TEST_F(AnalyticsManagerTest, QueueLeavesInBatchesOfFiftyPerTokenInOrder) {
    auto manager = start(endpoint.origin());
    track(*manager, 120);
    // Each event keeps the token it was tracked with, so the 120 waiting events still belong to
    // production after this switch and must not share a batch with the three for staging.
    manager->setEnvironment(Environment::Staging);
    track(*manager, 3, "staging");
    flush(*manager);
    // The 120 events need three requests and the three staging ones a fourth. The wait in flush is
    // content with a single new request, so the full number is awaited here.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return endpoint.requests.size() == 4 && manager->inFlightCount() == 0; }, kWaitMs));
    EXPECT_EQ(manager->queuedCount(), 0);
    // Batches travel on parallel connections, so they are put back in order by their first event.
    QMap<int, QJsonArray> productionBatches;
    QList<qsizetype> stagingSizes;
    for (const auto& request : endpoint.requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/track?ip=1");
        EXPECT_EQ(request.headers.value("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.headers.value("user-agent"), "QuillmereVPN/1.0");
        const QByteArray encoded = request.body.mid(5);
        // Plain base64 may contain these three characters. In a form body a bare '+' is read as a
        // space and '=' separates names from values, so they have to travel percent-encoded.
        EXPECT_FALSE(encoded.contains('+') || encoded.contains('/') || encoded.contains('='));
        const QJsonArray batch = decodeBatch(request.body);
        // The first event's token stands for the whole batch, which the loop below confirms event
        // by event.
        const QString token = batch[0].toObject()["properties"].toObject()["token"].toString();
        for (const QJsonValue& event : batch) EXPECT_EQ(event.toObject()["properties"].toObject()["token"], token);
        if (token == kStagingToken)
            stagingSizes.append(batch.size());
        else
            productionBatches.insert(batch[0].toObject()["properties"].toObject()["index"].toInt(), batch);
    }
    EXPECT_EQ(stagingSizes, QList<qsizetype>{3});
    QList<qsizetype> sizes;
    QStringList productionOrder;
    // QMap walks its keys in ascending order, here the first index of each batch: 0, 50 and 100.
    // That gives the sizes 50, 50 and 20 whichever request came in first.
    for (const QJsonArray& batch : productionBatches) {
        sizes.append(batch.size());
        for (const QJsonValue& event : batch) productionOrder.append(event.toObject()["event"].toString());
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{50, 50, 20}));
    ASSERT_EQ(productionOrder.size(), 120);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(productionOrder[i], "event" + QString::number(i));
}

TEST_F(AnalyticsManagerTest, QueueKeepsTheNewestThousand) {
    auto manager = start(endpoint.origin());
    // One more than the queue holds. The oldest event makes room for the newest, so event0 is lost
    // and event1 to event1000 remain.
    track(*manager, 1001);
    EXPECT_EQ(manager->queuedCount(), QuillmereAnalyticsManager::kQueueLimit);
    flush(*manager);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->queuedCount() == 0; }, kWaitMs));
    const QJsonArray events = sentEvents();
    ASSERT_EQ(events.size(), 1000);
    // A set, because the batches may arrive in any order. 1000 events with 1000 different names
    // means that nothing was sent twice and nothing but event0 is missing.
    QSet<QString> names;
    for (const QJsonValue& event : events) names.insert(event.toObject()["event"].toString());
    EXPECT_EQ(names.size(), 1000);
    EXPECT_FALSE(names.contains("event0"));
}

TEST_F(AnalyticsManagerTest, ServerErrorsAreRetriedWithBackOffThenGivenUpToTheFile) {
    auto manager = start(endpoint.origin());
    // One status for the first send and one for each of the four retries. The 503 among them shows
    // that the rule covers server errors in general and not just 500.
    endpoint.queueStatuses({500, 500, 503, 500, 500});
    track(*manager, 2);
    flush(*manager);
    EXPECT_EQ(manager->failedCount(), 2);
    // A retry empties the waiting list the moment it fires, so the list shows whether the back-off is over.
    int sends = 1;
    // The delay doubles from retry to retry. Stopping one millisecond short must leave the two
    // events waiting, and the next millisecond must send them, which pins each delay exactly: the
    // first retry leaves 2000 ms after the failure, the second 4000 ms after that.
    for (const int delay : {2000, 4000, 8000, 16000}) {
        clock.advance(delay - 1);
        EXPECT_EQ(manager->failedCount(), 2) << delay;
        flush(*manager, 1);
        // A retried batch is not in flight, so its answer is awaited through the log.
        ++sends;
        // The next delay counts from the moment the failure is handled, so the clock must not move
        // on before this log line is there. With sends at 3, for example, the line must have
        // appeared three times in all.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return environment.countInLog("Failed to send 2 events") == sends; }, kWaitMs))
            << delay;
    }
    EXPECT_EQ(endpoint.requests.size(), 5);
    // After the fifth failure the events leave the waiting list for the file and are not tried
    // again in this run.
    EXPECT_EQ(manager->failedCount(), 0);
    const QJsonArray kept = readJsonFile(QuillmereAnalyticsManager::failedEventsFilePath());
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].toObject()["event"], "event0");
    EXPECT_EQ(environment.countInLog("Giving up on 2 events (5 failed sends)"), 1);
}

TEST_F(AnalyticsManagerTest, ClientErrorsGiveTheBatchUpAtOnceAndTheNextStartResendsIt) {
    for (const int status : {400, 401, 403, 404}) {
        // Each round starts without a saved file and without recorded requests, so the sizes below
        // count this status alone.
        QFile::remove(QuillmereAnalyticsManager::failedEventsFilePath());
        endpoint.requests.clear();
        {
            // The inner scope ends this run before the next begins. No shutdown is called, so it
            // is the destructor that puts application_ended into the file behind the three events
            // given up.
            auto manager = start(endpoint.origin());
            endpoint.queueStatuses({status});
            track(*manager, 3);
            flush(*manager);
            EXPECT_EQ(manager->failedCount(), 0) << status;
            EXPECT_EQ(readJsonFile(QuillmereAnalyticsManager::failedEventsFilePath()).size(), 3) << status;
        }
        auto next = start(endpoint.origin());
        // Loading takes the file away at once; from here on the events live only in the new
        // manager's waiting list.
        EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath())) << status;
        // Loaded events do not leave right at the start: at 4999 ms the endpoint still has just
        // the request of the first run, and the one millisecond that flush adds brings the second.
        clock.advance(4999);
        EXPECT_EQ(endpoint.requests.size(), 1) << status;
        flush(*next, 1);
        EXPECT_EQ(endpoint.requests.size(), 2) << status;
        // What was given up, then the end of that run.
        QJsonArray resent = decodeBatch(endpoint.requests.last().body);
        // Three events given up plus the application_ended of the run that gave them up.
        ASSERT_EQ(resent.size(), 4) << status;
        EXPECT_EQ(resent.takeAt(3).toObject()["event"], "application_ended") << status;
        // With the fourth event taken out, the arrays must be equal down to every property. The
        // resent events thus keep their first timestamp, session and $insert_id.
        EXPECT_EQ(resent, decodeBatch(endpoint.requests.first().body)) << status;
        next->shutdown();
        EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath())) << status;
    }
}

TEST_F(AnalyticsManagerTest, PersistedFileIsCheckedOnLoad) {
    // Text that is no JSON, an object instead of an array, and an empty array all load nothing. In
    // the last case the bare number is skipped and the event next to it is still loaded.
    const struct {
        QByteArray content;
        int loaded;
    } cases[] = {{"not json", 0},
                 {"{\"event\":\"x\"}", 0},
                 {"[]", 0},
                 {"[1, {\"event\":\"a\",\"properties\":{\"token\":\"0123456789abcdef0123456789abcdef\"}}]", 1}};
    for (const auto& c : cases) {
        endpoint.requests.clear();
        QFile file(QuillmereAnalyticsManager::failedEventsFilePath());
        // WriteOnly empties an existing file, which matters from the second round on: the manager
        // of the round before saved its own application_ended when it was destroyed.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        auto manager = start(endpoint.origin());
        // The file goes whether or not its content was usable, so a damaged one is not read again
        // at each start.
        EXPECT_FALSE(QFile::exists(file.fileName())) << c.content.constData();
        EXPECT_EQ(manager->failedCount(), c.loaded) << c.content.constData();
        if (c.loaded == 0) continue;
        flush(*manager);
        const QJsonArray resent = sentEvents();
        ASSERT_EQ(resent.size(), 1);
        // The saved event had no $insert_id, so one must have been added between loading and
        // sending.
        EXPECT_FALSE(QuillmereAnalyticsManager::eventInsertId(resent[0].toObject()).isEmpty());
    }
}

TEST_F(AnalyticsManagerTest, EventsLeftAtExitAreKeptAndSentByTheNextRun) {
    {
        // Three runs follow each other. The first cannot deliver and saves event0, event1 and its
        // application_ended. The second loads those three, adds two more and saves all five. The
        // third sends them.
        auto manager = start(refusingOrigin());
        track(*manager, 2);
        manager->shutdown();
    }
    {
        // Never reached the timer: the destructor keeps the queue as well.
        auto manager = start(endpoint.origin());
        manager->trackEvent("late", {});
    }
    // The second run had an endpoint that would have answered, yet nothing arrived: destroying a
    // manager without shutdown saves the events and does not send them.
    EXPECT_TRUE(endpoint.requests.isEmpty());
    auto next = start(endpoint.origin());
    flush(*next);
    QStringList names;
    for (const QJsonValue& event : sentEvents()) names.append(event.toObject()["event"].toString());
    // The order holds across runs: what was loaded from the file stays ahead of what the later run
    // added.
    EXPECT_EQ(names, (QStringList{"event0", "event1", "application_ended", "late", "application_ended"}));
}

// A person who switched analytics off sends nothing more: not what is queued, not what a batch under way fails
// to deliver, and not what this or an earlier run kept on disk.
TEST_F(AnalyticsManagerTest, RevokedConsentDropsEverythingUnsentAndSavedEventsAreDeletedAtTheNextStart) {
    {
        // Leaves three events on disk, the two asked for and application_ended, which explains the
        // failed count of 3 after the start.
        keepEventsOnDisk(2);
        auto manager = start(endpoint.origin());
        // Without answers both batches stay under way, so consent can be withdrawn while they are
        // still open.
        endpoint.holdAnswers();
        EXPECT_EQ(manager->failedCount(), 3);
        track(*manager, 2, QStringLiteral("underway"));
        // The kept events' retry and the queue's batch.
        clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
        ASSERT_TRUE(QTest::qWaitFor([&] { return endpoint.heldCount() == 2; }, kWaitMs));
        // Tracked after the timer has fired, so this event is still in the queue when consent
        // goes. Now each place is filled: the queue with one event, and two batches under way.
        track(*manager, 1, QStringLiteral("queued"));
        manager->setUserConsent(false);
        EXPECT_EQ(manager->queuedCount(), 0);
        EXPECT_EQ(manager->failedCount(), 0);
        EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
        // A 500 would normally send both batches back to the waiting list. Once consent is
        // withdrawn the failure must not bring them back.
        endpoint.answerHeld([](const auto&) { return true; }, 500);
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->inFlightCount() == 0; }, kWaitMs));
        EXPECT_EQ(manager->failedCount(), 0);
        // Longer than the queue interval and the first retry delays, so a timer that still held
        // events would send them now and raise the request count above 2.
        clock.advance(60000);
        manager->shutdown();
        // Still the two requests from before the withdrawal: shutdown does not send an
        // application_ended either.
        EXPECT_EQ(endpoint.requests.size(), 2);
        EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
    }
    endpoint.requests.clear();
    // This run still has consent, as consentAtStart changes only on the next line. It has to, or
    // there would be no saved events for the start without consent to delete.
    keepEventsOnDisk(2);
    consentAtStart = false;
    auto next = start(endpoint.origin());
    EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
    EXPECT_EQ(next->failedCount(), 0);
    clock.advance(60000);
    next->shutdown();
    // A stray request would need real time to arrive, so the event loop gets some before the list
    // is checked for being empty.
    QTest::qWait(50);
    EXPECT_TRUE(endpoint.requests.isEmpty());
    EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
    // Only the first part loaded its file. The start without consent must delete the saved events
    // unread, which the single "deleted" line below confirms.
    EXPECT_EQ(environment.countInLog("Loaded 3 persisted failed events"), 1);
    EXPECT_EQ(environment.countInLog("Analytics switched off; deleted the saved events"), 1);
}

// At its bound the backlog gives up the event that failed first, whichever run it came from: here this run's own,
// whose batch was answered before the kept events' retries.
TEST_F(AnalyticsManagerTest, BacklogAtItsBoundGivesUpTheEventThatFailedFirst) {
    // The application_ended of that run fills the last place, so exactly kFailedLimit events are
    // on disk and one more failure goes over the bound.
    keepEventsOnDisk(QuillmereAnalyticsManager::kFailedLimit - 1);
    const QString failedLine = QStringLiteral("QuillmereAnalyticsManager: Failed to send");
    // The run that saved the events has already logged failures of its own. They are subtracted
    // below so that only this manager's are counted.
    const int earlierFailures = environment.countInLog(failedLine);
    auto manager = start(endpoint.origin());
    endpoint.holdAnswers();
    manager->trackApplicationStarted(OperationMode::Client, false);
    // The queue's batch and the kept events' retry leave together.
    clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
    // The batch is recognised by its first event. At this point this run has tracked
    // application_started and nothing else.
    const auto ownBatch = [](const LoopbackHttpEndpoint::Request& request) {
        return decodeBatch(request.body).first().toObject()["event"] == "application_started";
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::any_of(endpoint.requests.cbegin(), endpoint.requests.cend(), ownBatch); }, kWaitMs));
    // Only this run's batch fails now; the kept events stay unanswered. That makes
    // application_started the earliest failure, although it is the newest event.
    endpoint.answerHeld(ownBatch, 500);
    // Just 1, because the kept events left the waiting list when their retry fired and have not
    // come back yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->failedCount() == 1; }, kWaitMs));
    // The client sends a few batches at a time: the rest follow as the earlier ones are answered.
    const qsizetype batches = QuillmereAnalyticsManager::kFailedLimit / QuillmereAnalyticsManager::kBatchSize + 1;
    // The total is the kept events in full batches plus this run's own batch, hence the + 1 above.
    // Answering happens inside the condition because it is evaluated again and again: each round
    // fails the requests held so far, which lets the client send the next ones.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            endpoint.answerHeld([](const auto&) { return true; }, 500);
            return environment.countInLog(failedLine) - earlierFailures == batches;
        },
        kWaitMs));
    // One event more than the limit has failed by now, so the count can only be right if one was
    // given up.
    EXPECT_EQ(manager->failedCount(), QuillmereAnalyticsManager::kFailedLimit);
    // Shutdown sends application_ended, which now gets a 200. Were it held without an answer, it
    // would be kept on disk too and upset the list checked below.
    endpoint.holdAnswers(false);
    manager->shutdown();
    QStringList kept;
    for (const QJsonValue& event : readJsonFile(QuillmereAnalyticsManager::failedEventsFilePath()))
        kept.append(event.toObject()["event"].toString());
    EXPECT_EQ(kept.size(), QuillmereAnalyticsManager::kFailedLimit);
    EXPECT_FALSE(kept.contains("application_started"));
    // Exactly one event was pushed out, and the check above has shown which.
    EXPECT_EQ(environment.countInLog("Failed events queue full, removing oldest event"), 1);
}

TEST_F(AnalyticsManagerTest, WithoutAnEndpointNothingIsKeptOrSentAndThatIsSaidOnce) {
    // An empty origin means that no endpoint is configured. Consent, tokens and user are all in
    // place, so the missing endpoint alone keeps the queue empty.
    auto manager = start(QString());
    manager->setUserContext("user-1", QString());
    track(*manager, 3);
    EXPECT_EQ(manager->queuedCount(), 0);
    // Takes the tokens away as well. Tracking must stay silent then too: the message below may
    // appear once in the whole run, and nothing may be logged as a warning.
    manager->configureProjects(QString(), QString(), QString(), QString());
    track(*manager, 3);
    clock.advance(60000);
    manager->shutdown();
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
    EXPECT_EQ(environment.countInLog("QuillmereAnalyticsManager: No analytics endpoint configured; nothing is sent"),
              1);
    EXPECT_EQ(environment.countInLog("[WARNING]"), 0);
}

TEST_F(AnalyticsManagerTest, ShutdownDeliversWhatIsQueuedAndKeepsNothing) {
    auto manager = start(endpoint.origin());
    clock.advance(1234);
    manager->shutdown();
    // Checked straight after shutdown without a wait in the test, so shutdown itself has to see
    // the delivery through before it returns.
    ASSERT_EQ(endpoint.requests.size(), 1);
    const QJsonArray events = decodeBatch(endpoint.requests.first().body);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject()["event"], "application_ended");
    // The session began at start and the clock has moved 1234 ms since, so the duration follows
    // the manager's clock and not real time.
    EXPECT_EQ(events[0].toObject()["properties"].toObject()["sessionDurationMs"], 1234);
    EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath()));
}

// A quit with a batch that gets no answer: shutdown waits its bounded moment for one without keeping a core busy, then
// keeps the batch for the next run.
TEST_F(AnalyticsManagerTest, ShutdownWaitsForAnUnansweredBatchWithoutSpinning) {
    auto manager = start(endpoint.origin());
    endpoint.holdAnswers();
    // Counts only the time in which this thread really ran. The endpoint lives on the same thread,
    // so its small share of work is included.
    const auto threadCpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto cpuBefore = threadCpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    manager->shutdown();
    const auto cpu = threadCpu() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_EQ(endpoint.heldCount(), 1);
    // The thread may be busy for less than a quarter of the wait: if shutdown takes 2000 ms, under
    // 500 ms of processor time. A loop that polls without sleeping would come close to the full
    // 2000 ms.
    EXPECT_LT(cpu * 4, wall) << "busy for " << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                             << " ms of " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
                             << " ms";
    // The request did reach the endpoint, but without an answer it does not count as delivered, so
    // the event is saved as well.
    const QJsonArray kept = readJsonFile(QuillmereAnalyticsManager::failedEventsFilePath());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].toObject()["event"], "application_ended");
}

TEST_F(AnalyticsManagerTest, UserContextSendsThreeProfileUpdates) {
    auto manager = start(endpoint.origin());
    manager->setUserContext("user-1", QString());
    // Three separate requests, one each for $set, $set_once and $union, which may arrive in any
    // order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return endpoint.requests.size() == 3; }, kWaitMs));
    QMap<QString, QJsonObject> updates;
    for (const auto& request : endpoint.requests) {
        EXPECT_EQ(request.target, "/engage");
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        const QJsonArray body = QJsonDocument::fromJson(request.body).array();
        ASSERT_EQ(body.size(), 1);
        const QJsonObject update = body[0].toObject();
        EXPECT_EQ(update["$token"], kProductionToken);
        EXPECT_EQ(update["$distinct_id"], "user-1");
        // Files each update under the operation it contains. Three entries at the end therefore
        // mean three different operations, not one sent three times.
        for (const char* kind : {"$set", "$set_once", "$union"})
            if (update.contains(kind)) updates.insert(kind, update);
    }
    ASSERT_EQ(updates.size(), 3);
    const QJsonObject latest = updates["$set"]["$set"].toObject();
    // Only the $set update is checked to carry "$ip", as the text "0"; $set_once must leave the
    // key out altogether.
    EXPECT_EQ(updates["$set"]["$ip"], "0");
    // The context was given without an e-mail address. The key is left out instead of being sent
    // empty, here and as first_email below.
    EXPECT_FALSE(latest.contains("$email"));
    EXPECT_EQ(latest["last_platform"], "Linux");
    // This property holds the app version, on Linux too, in spite of its name.
    EXPECT_EQ(latest["last_windows_version"], latest["last_app_version"]);
    EXPECT_FALSE(updates["$set_once"].contains("$ip"));
    EXPECT_FALSE(updates["$set_once"]["$set_once"].toObject().contains("first_email"));
    EXPECT_EQ(updates["$union"]["$union"].toObject()["platforms"], QJsonArray{"Linux"});
    // The endpoint records a request before it answers, so the manager may not have read the last
    // answer yet when the wait above ends. The success line needs this extra moment.
    QTest::qWait(50);
    EXPECT_EQ(environment.countInLog("Successfully updated user profile ($set) for: user-1"), 1);
}

TEST_F(AnalyticsManagerTest, ProfilesNeedConsentAndAUser) {
    auto manager = start(endpoint.origin());
    // The first context arrives without consent and must be dropped silently. The second has
    // consent but no user, and only that one may log the line counted below.
    manager->setUserConsent(false);
    manager->setUserContext("user-1", "user@example.org");
    manager->setUserConsent(true);
    manager->setUserContext(QString(), QString());
    // Time for a request that should not come.
    QTest::qWait(200);
    EXPECT_TRUE(endpoint.requests.isEmpty());
    EXPECT_EQ(environment.countInLog("Cannot send user profile without projectId or userId"), 1);
}

TEST_F(AnalyticsManagerTest, ProfileAnswerOtherThanOneIsRejected) {
    auto manager = start(endpoint.origin());
    // The HTTP status stays 200, so the body alone tells a refusal from a success. Any check of
    // the status only would take these answers for good ones.
    endpoint.setAnswerBody("0");
    manager->setUserContext("user-1", "user@example.org");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return environment.countInLog("profile update failed for user-1") == 2; }, kWaitMs));
    EXPECT_EQ(environment.countInLog("rejected user profile $set for user-1, response: 0"), 1);
}

TEST_F(AnalyticsManagerTest, AttemptEndsInOneCompletionEventAndItsRecordIsDropped) {
    auto manager = start(endpoint.origin());
    // Sent before the attempts begin, because the completion events below repeat these settings as
    // debugSkipLocalNetwork (true) and debugSkipPublicIP (false).
    manager->trackDebugSettingsUpdated(true, false, false, true);
    const QString first = manager->startConnectionAttempt("server-1", "user-1");
    const QString second = manager->startConnectionAttempt("server-2", "user-1");
    EXPECT_NE(first, second);
    // Only the first attempt gets a disconnection and a quality sample, so the second can show
    // that the matching fields are left out when there is no quality record.
    manager->recordDisconnection(first);
    manager->updateConnectionQuality(first, 700, 300, 12, QDateTime());
    clock.advance(1500);
    manager->completeConnectionAttempt(first, true, ConnectionPhase::ProxyFallback, QString());
    // The first completion removed the record, so this repeat finds nothing: it logs the unknown
    // id and sends no second event.
    manager->completeConnectionAttempt(first, true, ConnectionPhase::ProxyFallback, QString());
    manager->completeConnectionAttempt(second, false, ConnectionPhase::DirectIP, "timed out");
    EXPECT_TRUE(manager->connectionAttempts().isEmpty());
    EXPECT_EQ(environment.countInLog("Unknown connection ID for completion: " + first), 1);
    // 1500 ms have passed already, so 3500 more bring the clock to 5000 ms since the start.
    flush(*manager, 3500);
    QMap<QString, QList<QJsonObject>> byName;
    for (const QJsonValue& event : sentEvents())
        byName[event.toObject()["event"].toString()].append(event.toObject()["properties"].toObject());
    EXPECT_EQ(byName.value("connection_attempt_started").size(), 2);
    const QList<QJsonObject> completed = byName.value("connection_completed");
    ASSERT_EQ(completed.size(), 2);
    // The two completions are told apart by their connection id and not by their place in the
    // list.
    const QJsonObject success = completed[0]["connectionId"] == first ? completed[0] : completed[1];
    const QJsonObject failure = completed[0]["connectionId"] == first ? completed[1] : completed[0];
    EXPECT_EQ(success["totalTimeMs"], 1500);
    EXPECT_EQ(success["finalPhase"], "ProxyFallback");
    EXPECT_EQ(success["successful"], true);
    EXPECT_EQ(success["failureReason"], "");
    EXPECT_EQ(success["serverDeviceId"], "server-1");
    EXPECT_EQ(success["client_device_id"], "user-1");
    EXPECT_EQ(success["debugSkipLocalNetwork"], true);
    EXPECT_EQ(success["debugSkipPublicIP"], false);
    // No address has been cached in this test. The key is still there with an empty text, unlike
    // the quality fields, which are missing when unknown.
    EXPECT_EQ(success["serverExternalIp"], "");
    EXPECT_EQ(success["disconnectionCount"], 1);
    EXPECT_EQ(success["finalRxBytes"], 700);
    EXPECT_EQ(success["finalTxBytes"], 300);
    EXPECT_EQ(success["finalLatencyMs"], 12);
    EXPECT_EQ(failure["failureReason"], "timed out");
    EXPECT_FALSE(failure.contains("disconnectionCount") || failure.contains("finalRxBytes"));
}

TEST_F(AnalyticsManagerTest, ThroughputComparesEachConnectionWithItsOwnPreviousSample) {
    QuillmereAnalyticsManager manager(clock);
    // The first sample of a connection only sets its starting point; there is nothing yet to
    // compare it with.
    manager.updateConnectionQuality("a", 0, 0, 0, QDateTime());
    manager.updateConnectionQuality("b", 900'000'000, 0, 0, QDateTime());
    clock.advance(2000);
    manager.updateConnectionQuality("b", 900'000'000, 0, 0, QDateTime());
    // 2,000,000 and 500,000 bytes make 2,500,000 bytes, or 20,000,000 bits, in 2 seconds: 10 Mbps.
    // Connection "b" was updated just before with 900,000,000 bytes and did not move, so comparing
    // with the latest sample of any connection would spoil both results.
    manager.updateConnectionQuality("a", 2'000'000, 500'000, 0, QDateTime());
    EXPECT_DOUBLE_EQ(manager.qualityRecords()["a"].averageThroughputMbps, 10.0);
    EXPECT_DOUBLE_EQ(manager.qualityRecords()["a"].peakThroughputMbps, 10.0);
    EXPECT_DOUBLE_EQ(manager.qualityRecords()["b"].averageThroughputMbps, 0.0);
    clock.advance(2000);
    // The total falls from 2,500,000 to 1,000, as when a tunnel restarts its counters. That gives
    // no usable rate, so the average stays at 10, but the new total is taken over.
    manager.updateConnectionQuality("a", 1'000, 0, 0, QDateTime());
    EXPECT_DOUBLE_EQ(manager.qualityRecords()["a"].averageThroughputMbps, 10.0);
    EXPECT_EQ(manager.qualityRecords()["a"].totalBytesTransferred, 1'000);
}

TEST_F(AnalyticsManagerTest, AConnectionsQualityIsNotedOnlyWithConsentAndNeitherKeptNorSent) {
    const QString line = QStringLiteral("Recorded connection quality for tunnel wg-client (local only)");
    // Both rounds write to the same log, so each compares with the count before its own call. The
    // expected rise is 0 without consent and 1 with it.
    for (const bool consent : {false, true}) {
        SCOPED_TRACE(consent ? "with consent" : "without consent");
        consentAtStart = consent;
        auto manager = start(endpoint.origin());
        const int before = environment.countInLog(line);
        const qsizetype queuedBefore = manager->queuedCount();
        manager->recordConnectionQuality(QStringLiteral("wg-client"), ConnectionQualityMetrics{});
        EXPECT_EQ(environment.countInLog(line) - before, consent ? 1 : 0);
        // The manager keeps no record of the sample even with consent, and the unchanged queue
        // shows that no event was made of it.
        EXPECT_TRUE(manager->qualityRecords().isEmpty());
        EXPECT_EQ(manager->queuedCount(), queuedBefore);
    }
}

TEST_F(AnalyticsManagerTest, CleanUpDropsStaleRecordsThenTheOldestBeyondOneHundred) {
    // 100 fresh records are just allowed. 130 lose the 30 oldest and 200 lose 100, so exactly 100
    // stay in both cases.
    const struct {
        int fresh;
        int removedOldest;
    } cases[] = {{10, 0}, {100, 0}, {130, 30}, {200, 100}};
    for (const auto& c : cases) {
        QuillmereAnalyticsManager manager(clock);
        manager.updateConnectionQuality("stale", 1, 1, 0, QDateTime());
        // Makes the "stale" record one second older than an hour before the fresh ones are added.
        clock.advance(3600 * 1000 + 1000);
        // Creates a record that has a disconnection but no sample. It is younger than "stale" and
        // is removed all the same.
        manager.recordDisconnection("never measured");
        // Keys in an order unrelated to age: the n-th record made is the oldest but n-th.
        const auto key = [](int n) { return QString::number((n * 7919) % 100003); };
        // The keys jump about: n = 1 gives 7919, n = 13 gives 102947 - 100003 = 2944. A clean-up
        // that went by key order would remove the wrong records. 100003 is prime, so no two keys
        // here are equal. Advancing one second per record gives each a different age.
        for (int n = 0; n < c.fresh; ++n) {
            manager.updateConnectionQuality(key(n), n, 0, 0, QDateTime());
            clock.advance(1000);
        }
        // The clean-up timer starts here, after the records are made, so no clean-up runs while
        // they are being added.
        manager.initialize();
        clock.advance(QuillmereAnalyticsManager::kCleanupIntervalMs);
        const auto& records = manager.qualityRecords();
        EXPECT_FALSE(records.contains("stale")) << c.fresh;
        EXPECT_FALSE(records.contains("never measured")) << c.fresh;
        EXPECT_EQ(records.size(), c.fresh - c.removedOldest) << c.fresh;
        for (int n = 0; n < c.fresh; ++n)
            EXPECT_EQ(records.contains(key(n)), n >= c.removedOldest) << c.fresh << " " << n;
        manager.shutdown();
    }
}

TEST_F(AnalyticsManagerTest, StunCacheIsUsedForLessThanADay) {
    // The limit is one day, or 86400 seconds: one second less is still used, the full day is not.
    // At -600 the clock stands before the time of storing, as after a clock correction, and the
    // data is used.
    const struct {
        qint64 ageSeconds;
        bool used;
    } cases[] = {{0, true}, {86399, true}, {86400, false}, {-600, true}};
    for (const auto& c : cases) {
        QuillmereAnalyticsManager manager(clock);
        manager.cacheStunData("198.51.100.7", "symmetric");
        clock.advance(c.ageSeconds * 1000);
        EXPECT_EQ(manager.cachedExternalIp(), c.used ? "198.51.100.7" : "") << c.ageSeconds;
        EXPECT_EQ(manager.cachedNatType(), c.used ? "symmetric" : "") << c.ageSeconds;
    }
    // The last case left an address in the settings. Without the time it was stored its age is
    // unknown, so a new manager must not use it.
    QSettings().remove("analytics/lastStunUpdate");
    EXPECT_EQ(QuillmereAnalyticsManager(clock).cachedExternalIp(), "");
}

TEST_F(AnalyticsManagerTest, StoredConsentDecidesFromTheFirstEventOfARun) {
    const QString deploymentPath = environment.root() + "/deployment.ini";
    {
        // The block ends the QSettings object, which writes the file, before anything loads it.
        QSettings deployment(deploymentPath, QSettings::IniFormat);
        // The slash at the end is on purpose: the requests must still go to "/engage", as counted
        // below, and not to "//engage".
        deployment.setValue("Analytics/Endpoint", endpoint.origin() + "/");
        deployment.setValue("Analytics/ProjectToken", kProductionToken);
    }
    // An invalid QVariant stands for a person who was never asked. That counts as consent; only a
    // stored false stops the sending.
    const struct {
        const char* name;
        QVariant stored;
        bool sends;
    } cases[] = {{"never chosen", QVariant(), true}, {"granted", true, true}, {"revoked", false, false}};
    for (const auto& c : cases) {
        endpoint.requests.clear();
        QSettings settings;
        if (c.stored.isValid())
            settings.setValue("analytics/user_consent", c.stored);
        else
            settings.remove("analytics/user_consent");
        settings.sync();
        {
            QuillmereAnalyticsManager manager(clock);
            // Stands for a real start: consent comes from the stored setting and not from the
            // test, and the user and the mode are handed over here.
            startAnalytics(manager, DeploymentSettings::load(deploymentPath), QString(), "user-1",
                           OperationMode::Server);
            manager.startConnectionAttempt("server-1", "user-1");
            clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
            manager.shutdown();
        }
        QTest::qWait(100);
        QStringList names;
        for (const QJsonValue& event : sentEvents()) names.append(event.toObject()["event"].toString());
        // Requests travel on parallel connections: compared without their order.
        names.sort();
        // Each comparison adds 1 or 0. Three profile updates belong to the one user set at the
        // start.
        qsizetype profiles = 0;
        for (const auto& request : endpoint.requests) profiles += request.target == "/engage";
        EXPECT_EQ(names, c.sends
                             ? (QStringList{"application_ended", "application_started", "connection_attempt_started"})
                             : QStringList())
            << c.name;
        EXPECT_EQ(profiles, c.sends ? 3 : 0) << c.name;
        // This holds for application_started as well, so the user and the mode must be in place
        // before the first event of the run is tracked.
        for (const QJsonValue& event : sentEvents()) {
            EXPECT_EQ(event.toObject()["properties"].toObject()["userId"], "user-1") << c.name;
            EXPECT_EQ(event.toObject()["properties"].toObject()["operationMode"], "Server") << c.name;
        }
        EXPECT_FALSE(QFile::exists(QuillmereAnalyticsManager::failedEventsFilePath())) << c.name;
    }
}

// The first automatic update check starts with the window, before the run's analytics, and a folder feed answers it at
// once: both events are held until analytics starts, then sent for the run's user with the time they happened, or
// dropped with the rest when the person switched analytics off.
TEST_F(AnalyticsManagerTest, UpdateEventsFromBeforeTheStartAreSentOnceItHasStarted) {
    const QString deploymentPath = environment.root() + "/deployment.ini";
    {
        QSettings deployment(deploymentPath, QSettings::IniFormat);
        deployment.setValue("Analytics/Endpoint", endpoint.origin());
        deployment.setValue("Analytics/ProjectToken", kProductionToken);
    }
    for (const bool consent : {true, false}) {
        SCOPED_TRACE(consent ? "analytics on" : "analytics off");
        endpoint.requests.clear();
        QSettings().setValue("analytics/user_consent", consent);
        QuillmereAnalyticsManager manager(clock);
        // Given the manager before analytics has started, which is what makes it hold the two
        // events that follow.
        UpdateAnalytics updates(manager);
        // Real time, as the event timestamps are. It is cut to whole seconds, so an event in the
        // same second does not come out as earlier.
        const QString checkedAt = QDateTime::currentDateTime().toString(Qt::ISODate);
        updates.trackUpdateCheckStarted("automatic", "auto_timer");
        updates.trackNoUpdateAvailable("automatic", "2.0.0");
        startAnalytics(manager, DeploymentSettings::load(deploymentPath), QString(), "user-1", OperationMode::Client);
        clock.advance(QuillmereAnalyticsManager::kQueueIntervalMs);
        manager.shutdown();
        QMap<QString, QJsonObject> sent;
        for (const QJsonValue& event : sentEvents())
            sent.insert(event.toObject()["event"].toString(), event.toObject()["properties"].toObject());
        // Without consent not even application_started may arrive; the held events must not slip
        // out ahead of the decision.
        if (!consent) {
            EXPECT_TRUE(sent.isEmpty()) << QStringList(sent.keys()).join(' ').toStdString();
            continue;
        }
        ASSERT_TRUE(sent.contains("update_check_started")) << QStringList(sent.keys()).join(' ').toStdString();
        ASSERT_TRUE(sent.contains("no_update_available"));
        const QJsonObject started = sent["update_check_started"];
        EXPECT_EQ(started["checkType"], "automatic");
        EXPECT_EQ(started["triggeredFrom"], "auto_timer");
        EXPECT_EQ(started["userId"], "user-1");
        // The held events join the session of the started run, although they happened before it
        // began.
        EXPECT_EQ(started["sessionId"], sent["application_started"]["sessionId"]);
        // ISO texts sort in the order of time, so comparing strings is enough. Together the two
        // lines show that the event kept the time of the check and was not stamped later than the
        // start.
        EXPECT_GE(started["timestamp"].toString(), checkedAt);
        EXPECT_LE(started["timestamp"].toString(), sent["application_started"]["timestamp"].toString());
        EXPECT_EQ(sent["no_update_available"]["currentVersion"], "2.0.0");
    }
    QSettings().remove("analytics/user_consent");
}

// The sign-in screen's back end wins over what the process says; without a window the process decides.
TEST_F(AnalyticsManagerTest, TheSignInScreensBackEndDecidesTheEnvironmentOfTheRun) {
    // What the process says. It must count only in the first case, where the selection is empty.
    environment.setEnvironment("QUILLMERE_ENV", "Development");
    const struct {
        const char* selection;
        Environment expected;
    } cases[] = {
        {"", Environment::Development}, {"production", Environment::Production}, {"staging", Environment::Staging}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        QuillmereAnalyticsManager manager(clock);
        // This test writes no none.ini, so the run has neither endpoint nor tokens. The
        // environment has to be chosen even then.
        startAnalytics(manager, DeploymentSettings::load(environment.root() + "/none.ini"), c.selection, QString(),
                       OperationMode::Client);
        EXPECT_EQ(manager.currentEnvironment(), c.expected);
        manager.shutdown();
    }
}

TEST_F(AnalyticsManagerTest, SignInAndSignOutSetTheUserOfLaterEvents) {
    auto manager = start(endpoint.origin());
    // Signing in with an empty id keeps the user already known. Signing out clears the user even
    // though an id is passed along.
    const struct {
        bool signedIn;
        const char* id;
        const char* expectedUser;
    } steps[] = {{true, "user-1", "user-1"}, {true, "", "user-1"}, {false, "user-1", ""}, {true, "user-2", "user-2"}};
    for (const auto& step : steps) {
        applySignInState(*manager, step.signedIn, step.id);
        manager->trackEvent("step", {});
    }
    flush(*manager);
    QStringList users;
    for (const QJsonValue& event : sentEvents())
        users.append(event.toObject()["properties"].toObject()["userId"].toString());
    EXPECT_EQ(users, (QStringList{"user-1", "user-1", "", "user-2"}));
}

// A user source with a fixed answer. SessionAnalytics gets a pointer to it, so the test declares
// it first and it outlives the object that uses it.
class FixedUser : public IUserIdSource {
public:
    explicit FixedUser(QString id) : id(std::move(id)) {}
    QString getUserId() const override { return id; }
    QString id;
};

TEST_F(AnalyticsManagerTest, ConnectionManagerReportsBecomeCatalogueEvents) {
    auto manager = start(endpoint.origin());
    FixedUser user("user-1");
    SessionAnalytics signedIn(*manager, &user);
    // Without a user source there is no id to ask for; the attempt is still tracked, with
    // "unknown" as its client.
    SessionAnalytics anonymous(*manager, nullptr);
    const QString connectionId = signedIn.startConnectionAttempt("server-1");
    anonymous.startConnectionAttempt("server-2");
    signedIn.trackConnectionDnsCheck(connectionId, 3, true, "nxdomain", 42, true);
    // 3 stands for ProxyFallback and, in the completion below, 2 for NATTraversal. 7 is outside
    // the known phases and turns into LocalNetwork.
    signedIn.trackConnectionDnsCheck(connectionId, 7, false, "timeout", 3000, false);
    // The extra map is written last: its serverName replaces "Home", and bytesSent is added beside
    // the event's own fields.
    signedIn.trackVpnSessionEnded("server-1", "Home", 60000, true, false, true, QString(),
                                  {{"bytesSent", 10}, {"serverName", "overridden"}});
    signedIn.completeConnectionAttempt(connectionId, false, 2, "timed out");
    flush(*manager);
    QMap<QString, QList<QJsonObject>> byName;
    for (const QJsonValue& event : sentEvents())
        byName[event.toObject()["event"].toString()].append(event.toObject()["properties"].toObject());
    const QList<QJsonObject> attempts = byName.value("connection_attempt_started");
    ASSERT_EQ(attempts.size(), 2);
    // The six events fit in one batch, so the signed-in attempt, tracked first, is also first in
    // the list.
    EXPECT_EQ(attempts[0]["clientId"], "user-1");
    EXPECT_EQ(attempts[0]["connectionId"], connectionId);
    EXPECT_EQ(attempts[1]["clientId"], "unknown");
    const QList<QJsonObject> checks = byName.value("connection_dns_check");
    ASSERT_EQ(checks.size(), 2);
    EXPECT_EQ(checks[0]["phase"], "ProxyFallback");
    EXPECT_EQ(checks[0]["isProxy"], true);
    EXPECT_EQ(checks[0]["lookupMs"], 42);
    EXPECT_EQ(checks[1]["phase"], "LocalNetwork");
    EXPECT_EQ(checks[1]["isProxy"], false);
    const QList<QJsonObject> ended = byName.value("vpn_session_ended");
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0]["sessionDurationMs"], 60000);
    EXPECT_EQ(ended[0]["bytesSent"], 10);
    EXPECT_EQ(ended[0]["serverName"], "overridden");
    // The source has a user, but the client id is added to attempts and not to this event.
    EXPECT_FALSE(ended[0].contains("clientId"));
    const QList<QJsonObject> completed = byName.value("connection_completed");
    ASSERT_EQ(completed.size(), 1);
    EXPECT_EQ(completed[0]["connectionId"], connectionId);
    EXPECT_EQ(completed[0]["successful"], false);
    EXPECT_EQ(completed[0]["finalPhase"], "NATTraversal");
    EXPECT_EQ(completed[0]["failureReason"], "timed out");
}

// Each operation's own properties, the conditional ones left out when their condition fails, and the entries of
// an extra map written over the own ones.
TEST_F(AnalyticsManagerTest, CatalogueOperationsWriteTheirOwnProperties) {
    auto manager = start(endpoint.origin());
    // One row for each call: the operation, the event name it must produce, properties that must
    // have exactly these values, and keys that must be missing. Properties outside both lists are
    // not checked, so a second row for the same operation needs to name only what differs.
    const struct {
        std::function<void(QuillmereAnalyticsManager&)> call;
        const char* event;
        QJsonObject expected;
        // Empty texts and negative numbers mostly mean "not known" and drop the key. Zero differs
        // by operation: a result count of 0 and a completed download of 0 ms are sent, while a
        // failed download with 0 ms leaves durationMs out. A time since the last check that is not
        // a number is dropped too.
        QStringList absent;
    } cases[] = {
        {[](auto& m) { m.trackScreenView("LoginScreen", ""); },
         "screen_view",
         {{"screenName", "LoginScreen"}},
         {"fromScreen"}},
        {[](auto& m) { m.trackScreenView("DeviceListScreen", "LoginScreen"); },
         "screen_view",
         {{"screenName", "DeviceListScreen"}, {"fromScreen", "LoginScreen"}},
         {}},
        {[](auto& m) {
             // The extra map may replace an own property: "Connect" gives way to "Other", while
             // screenName stays.
             m.trackButtonClick("Connect", "ModeSelectionScreen", {{"buttonName", "Other"}});
         },
         "button_click",
         {{"buttonName", "Other"}, {"screenName", "ModeSelectionScreen"}},
         {}},
        {[](auto& m) { m.trackToggleAction("autoDisconnect", false, "DeviceSettingsScreen"); },
         "toggle_action",
         {{"toggleName", "autoDisconnect"}, {"newState", false}, {"screenName", "DeviceSettingsScreen"}},
         {}},
        {[](auto& m) { m.trackDialogInteraction("UpdateDialog", "shown", ""); },
         "dialog_interaction",
         {{"dialogName", "UpdateDialog"}, {"action", "shown"}},
         {"result"}},
        {[](auto& m) { m.trackDialogInteraction("UpdateDialog", "closed", "accepted"); },
         "dialog_interaction",
         {{"dialogName", "UpdateDialog"}, {"action", "closed"}, {"result", "accepted"}},
         {}},
        {[](auto& m) { m.trackFormSubmission("SignIn", "LoginScreen", false); },
         "form_submission",
         {{"formName", "SignIn"}, {"screenName", "LoginScreen"}, {"successful", false}},
         {}},
        {[](auto& m) { m.trackMenuAction("Quit", "TrayMenu"); },
         "menu_action",
         {{"actionName", "Quit"}, {"menuName", "TrayMenu"}},
         {}},
        {[](auto& m) { m.trackSearchAction("mail", "DomainSelectionScreen", -1); },
         "search_action",
         {{"query", "mail"}, {"screenName", "DomainSelectionScreen"}},
         {"resultCount"}},
        {[](auto& m) { m.trackSearchAction("mail", "DomainSelectionScreen", 0); },
         "search_action",
         {{"resultCount", 0}},
         {}},
        {[](auto& m) {
             // The same rule for a feature: the name passed as the argument loses to the entry in
             // the map.
             m.trackFeatureUsed("relay", {{"feature", "other"}, {"count", 2}});
         },
         "feature_used",
         {{"feature", "other"}, {"count", 2}},
         {}},
        {[](auto& m) { m.trackConnectionDegraded("c-1", "healthy", "suspicious", ""); },
         "connection_degraded",
         {{"connectionId", "c-1"}, {"fromState", "healthy"}, {"toState", "suspicious"}},
         {"serverIP"}},
        {[](auto& m) { m.trackConnectionHealthFailure("c-1", 2, 3, "suspicious", 300, 700, "192.0.2.7:51820", -1, 0); },
         "connection_health_failure",
         {{"connectionId", "c-1"},
          {"consecutiveFailedChecks", 2},
          {"maxFailedChecks", 3},
          {"previousState", "suspicious"},
          {"bytesSent", 300},
          {"bytesReceived", 700},
          {"serverIP", "192.0.2.7:51820"},
          {"timeSinceLastCheckSeconds", 0}},
         {"lastLatencyMs"}},
        {[](auto& m) { m.trackConnectionHealthFailure("c-1", 1, 3, "healthy", 0, 0, "", 12.5, std::nan("")); },
         "connection_health_failure",
         {{"lastLatencyMs", 12.5}},
         {"serverIP", "timeSinceLastCheckSeconds"}},
        {[](auto& m) { m.trackConnectionRecovered("c-1", "failed", "healthy", "192.0.2.7:51820"); },
         "connection_recovered",
         {{"connectionId", "c-1"}, {"fromState", "failed"}, {"toState", "healthy"}, {"serverIP", "192.0.2.7:51820"}},
         {}},
        {[](auto& m) { m.trackConnectionHealthRestored("c-1", "failed", "suspicious", "", -1); },
         "connection_health_restored",
         {{"connectionId", "c-1"},
          {"previousState", "failed"},
          {"currentState", "suspicious"},
          {"recoveredToHealthy", true}},
         {"serverIP", "lastLatencyMs"}},
        {[](auto& m) { m.trackModeSwitched(OperationMode::Client, OperationMode::Server); },
         "mode_switched",
         {{"oldMode", "Client"}, {"newMode", "Server"}, {"operationMode", "Server"}},
         {}},
        {[](auto& m) { m.trackUpdateCheckStarted("automatic", ""); },
         "update_check_started",
         {{"checkType", "automatic"}},
         {"triggeredFrom"}},
        {[](auto& m) { m.trackUpdateAvailable("2.0.1", true, "manual", "2.0.0"); },
         "update_available",
         {{"availableVersion", "2.0.1"}, {"isCritical", true}, {"checkType", "manual"}, {"currentVersion", "2.0.0"}},
         {}},
        {[](auto& m) { m.trackNoUpdateAvailable("manual", ""); },
         "no_update_available",
         {{"checkType", "manual"}},
         {"currentVersion"}},
        {[](auto& m) { m.trackUpdateDownloadCompleted("2.0.1", 0, -1); },
         "update_download_completed",
         {{"version", "2.0.1"}, {"durationMs", 0}},
         {"fileSizeBytes"}},
        {[](auto& m) { m.trackUpdateDownloadFailed("2.0.1", "refused", 0); },
         "update_download_failed",
         {{"version", "2.0.1"}, {"errorReason", "refused"}},
         {"durationMs"}},
        {[](auto& m) { m.trackUpdateDownloadCancelled("2.0.1", 0); },
         "update_download_cancelled",
         {{"version", "2.0.1"}, {"percentageComplete", 0}},
         {}},
        {[](auto& m) { m.trackUpdateInstallStarted("2.0.1", "ready_to_install"); },
         "update_install_started",
         {{"version", "2.0.1"}, {"fromState", "ready_to_install"}},
         {}},
        {[](auto& m) { m.trackUpdateFailed("unknown", "check", "no feed"); },
         "update_failed",
         {{"version", "unknown"}, {"phase", "check"}, {"errorReason", "no feed"}},
         {}},
        {[](auto& m) {
             // The map adds snooze_days, but its timestamp must not get through: an extra map wins
             // over an operation's own properties and loses to the common ones.
             m.trackUpdateDialogAction("snooze", "2.0.1", {{"snooze_days", 3}, {"timestamp", "x"}});
         },
         "update_dialog_action",
         {{"action", "snooze"}, {"version", "2.0.1"}, {"snooze_days", 3}},
         {}},
    };
    // All calls come before the single flush. The 26 events fit in one batch of fifty, so they
    // arrive in the order of the table and one index serves both lists. Past fifty rows, batches
    // could arrive out of order and the pairing would break.
    for (const auto& c : cases) c.call(*manager);
    flush(*manager);
    const QJsonArray sent = sentEvents();
    // Must stop the test on a mismatch, since the loop below uses the index of each sent event to
    // read the table.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (qsizetype index = 0; index < sent.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.event);
        const QJsonObject event = sent.at(index).toObject();
        EXPECT_EQ(event["event"], c.event);
        const QJsonObject properties = event["properties"].toObject();
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(properties.value(it.key()), it.value()) << it.key().toStdString();
        for (const QString& key : c.absent) EXPECT_FALSE(properties.contains(key)) << key.toStdString();
        // Matters for the row that passes its own "x" as timestamp; for the others it holds
        // anyway.
        EXPECT_NE(properties["timestamp"], "x");
    }
}

}  // namespace
