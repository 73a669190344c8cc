// The signalling link against the real web service over wss, trusting the lab CA named by a deployment file.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <optional>

#include "CannedHttpServer.h"
#include "FakeLinkClock.h"
#include "RecordingMessageHandler.h"
#include "Signalling/AuthManager.h"
#include "Signalling/FileTokenStore.h"
#include "Signalling/WebSocketManager.h"
#include "UI/Widgets/WebSocketStatusWidget.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/UserDataManager.h"
#include "support/ProgramServiceFixture.h"

namespace {

// Indices into the fake clock's timers, which it numbers in the order the manager creates them.
// Reordering the timers in WebSocketManager means reordering this list.
enum TimerIndex { kReconnect = 0, kTokenRetry = 1, kPing = 2, kPongTimeout = 3, kNetworkChange = 4 };
constexpr int kWaitMs = 10000;

// Runs a real WebSocketManager against a running service while time comes from a FakeLinkClock.
// Network traffic therefore needs qWaitFor, which runs the event loop, whereas back-offs and
// deadlines move when a test calls advance().
class WebSocketManagerServiceTest : public QuillmereTest::ProgramServiceFixture {
protected:
    void SetUp() override {
        ProgramServiceFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before the service is used.
        if (HasFatalFailure()) return;
        account = mint("ada@example.org");
        auth = std::make_unique<AuthManager>(std::make_unique<FileTokenStore>(environment->root() + "/tokens.json"),
                                             AuthManager::Dependencies{{}, endpointSource()});
        auth->setTokens(account.token, account.refreshToken);
        ASSERT_TRUE(auth->isLoggedIn());
        recreateManager();
    }

    void TearDown() override {
        // The manager uses auth through a plain pointer, and both use the fixture's environment
        // and service, so they are taken down in this order.
        manager.reset();
        auth.reset();
        ProgramServiceFixture::TearDown();
    }

    // Replaces the manager and points the status spy at the new one, which drops the texts
    // recorded so far. The handler and its counts carry over. A second manager needs a new clock
    // first, or its timers would not start at index 0.
    void recreateManager() {
        manager = std::make_unique<WebSocketManager>(
            auth.get(), nullptr,
            WebSocketManager::Dependencies{clock, endpointSource(), [this] { return machineAddresses(); }});
        manager->setMessageHandler(&handler);
        statuses.emplace(manager.get(), &WebSocketManager::webSocketStatusChanged);
    }

    // The backend and the deployment are looked up on each call, so a later change of either is
    // seen without building the manager again.
    ServiceEndpoints::Source endpointSource() {
        return [this] { return ServiceEndpoints::forBackend(ServiceEndpoints::storedBackend(), deployment); };
    }

    // Stands in for the machine's list of addresses; a test sets addressGone to make the loopback
    // address that the link uses disappear.
    QList<QHostAddress> machineAddresses() const {
        return addressGone ? QList<QHostAddress>{} : QList<QHostAddress>{QHostAddress::LocalHost};
    }

    bool waitForState(WebSocketManager::ConnectionState state) {
        return QTest::qWaitFor([&] { return manager->connectionState() == state; }, kWaitMs);
    }

    // The service's own view of its open links, asked over its control interface, which can lag
    // behind the manager's state.
    QJsonArray links() const { return http_.get(control("/control/links")).json().value("links").toArray(); }

    QStringList statusTexts() const {
        QStringList texts;
        for (const QList<QVariant>& call : *statuses) texts << call.at(0).toString();
        return texts;
    }

    // Expects to end with exactly one link at the service, so a leftover link from before makes it
    // time out and return false.
    bool connectLink() {
        manager->startConnection();
        // Connected on this side; the service may register the link a moment later.
        return waitForState(WebSocketManager::Connected) &&
               QTest::qWaitFor([&] { return links().size() == 1; }, kWaitMs);
    }

    DevServiceTest::Account account;
    // Shared with the manager, and in one test with the status badge, so that one advance() moves
    // them all together.
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    std::unique_ptr<AuthManager> auth;
    RecordingMessageHandler handler;
    std::unique_ptr<WebSocketManager> manager;
    std::optional<QSignalSpy> statuses;
    bool addressGone = false;
};

TEST_F(WebSocketManagerServiceTest, ConnectsWithBearerTokenAndDeviceId) {
    ASSERT_TRUE(connectLink());
    const QJsonArray open = links();
    ASSERT_EQ(open.size(), 1);
    const QJsonObject link = open.first().toObject();
    EXPECT_EQ(link.value("device_id").toString(), manager->deviceUuid());
    EXPECT_EQ(link.value("session_id").toString(), account.sessionId);
    EXPECT_EQ(link.value("user_id").toString(), auth->getUserId());
    // The device id is this user's own, kept in the user's folder.
    QFile uuidFile(UserDataManager::getDeviceUuidFilePath(auth.get()));
    ASSERT_TRUE(uuidFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(uuidFile.readAll()), manager->deviceUuid());
    EXPECT_EQ(handler.linkEstablished, 1);
    // The test has sent no request at this point: the list arrives as a result of connecting.
    EXPECT_TRUE(QTest::qWaitFor([&] { return handler.calls.contains("handleServerList"); }, kWaitMs));
    EXPECT_TRUE(manager->isReadyForMessages());
    EXPECT_TRUE(statusTexts().contains("Connected"));
}

TEST_F(WebSocketManagerServiceTest, FramesWhileNotConnectedAreDropped) {
    // Called directly because no socket exists yet to deliver a frame. Sending in the same
    // situation reports failure through its return value instead of queueing the frame.
    manager->handleMessage(R"({"type":"ERROR","payload":{"message":"x"}})");
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: handleMessage called but socket not connected"));
    EXPECT_TRUE(handler.calls.isEmpty());
    EXPECT_FALSE(manager->sendFrame("VPN_PEERLIST_REQUEST", {{"device_id", "x"}}));
}

TEST_F(WebSocketManagerServiceTest, FramesOfAnOpenSocketOutsideTheConnectedStateAreDropped) {
    ASSERT_TRUE(connectLink());
    // The list that follows a connect has to be in before the records are cleared; arriving later,
    // it would look like the late frame getting through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.calls.contains("handleServerList"); }, kWaitMs));
    handler.calls.clear();
    QSignalSpy invalid(manager.get(), &WebSocketManager::tokenInvalid);
    // The token state turns invalid: the link leaves Connected but keeps its socket until the sign-out.
    auth->markTokenInvalid();
    // Checked without waiting, since the state change follows within the call that marks the token
    // invalid.
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Disconnected);
    EXPECT_EQ(invalid.count(), 1);
    ASSERT_EQ(http_
                  .postJson(control("/control/send"), {{"device_id", manager->deviceUuid()},
                                                       {"text", R"({"type":"ERROR","payload":{"message":"late"}})"}})
                  .status,
              200);
    // Waiting for the log line proves that the frame arrived and was dropped. An empty call list
    // alone would also be seen if it were still on its way.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return environment->currentLog().contains("WebSocket: handleMessage called but not in connected state");
        },
        kWaitMs));
    EXPECT_TRUE(handler.calls.isEmpty());
}

TEST_F(WebSocketManagerServiceTest, RefusedTokenIsRenewedOnceThenTheLinkReconnects) {
    ASSERT_TRUE(connectLink());
    // Made after the link is up, so that it records just the states of the reconnection.
    QSignalSpy states(manager.get(), &WebSocketManager::connectionStateChanged);
    ASSERT_EQ(
        http_
            .postJson(control("/control/links/close"),
                      {{"device_id", manager->deviceUuid()}, {"code", 4401}, {"reason", "authentication required"}})
            .status,
        200);
    // Waiting for Connected alone could succeed at once, before the close has been read, because
    // the link is still in that state. Three recorded changes rule this out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.count() >= 3; }, kWaitMs));
    ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    QList<WebSocketManager::ConnectionState> sequence;
    for (const QList<QVariant>& call : states) sequence << call.at(0).value<WebSocketManager::ConnectionState>();
    EXPECT_EQ(sequence,
              (QList<WebSocketManager::ConnectionState>{WebSocketManager::Reconnecting, WebSocketManager::Connecting,
                                                        WebSocketManager::Connected}));
    EXPECT_EQ(environment->countInLog("WebSocket: Attempting token refresh (attempt #1"), 1);
    EXPECT_EQ(environment->countInLog("WebSocket: Token refresh successful"), 1);
    EXPECT_EQ(links().size(), 1);
    EXPECT_FALSE(clock->timer(kReconnect).isActive()) << "the refresh reconnects at once, not after a back-off";
}

// The link's token refresh waits in an event loop that takes clicks. A sign-out meanwhile stops the link, and the
// refresh's end, whatever it was, neither reopens it nor schedules another refresh for a session that is gone.
TEST_F(WebSocketManagerServiceTest, ASignOutWhileTheTokenRefreshWaitsLeavesTheLinkStopped) {
    // Plays the token refresh endpoint alone. The link itself still goes to the real service
    // through endpointSource(), which makes it possible to act in the middle of a refresh.
    CannedHttpServer refreshService;
    QFile refreshDeployment(environment->root() + "/refresh-deployment.ini");
    ASSERT_TRUE(refreshDeployment.open(QIODevice::WriteOnly));
    refreshDeployment.write("[Service]\nDevelopment=http://127.0.0.1:" + QByteArray::number(refreshService.port()) +
                            "\n");
    refreshDeployment.close();
    const DeploymentSettings refreshing = DeploymentSettings::load(refreshDeployment.fileName());
    // The old manager points to the AuthManager that the next statement destroys, so it has to be
    // gone before.
    manager.reset();
    auth = std::make_unique<AuthManager>(
        std::make_unique<FileTokenStore>(environment->root() + "/tokens.json"),
        AuthManager::Dependencies{{}, [&] { return ServiceEndpoints::forBackend("dev", refreshing); }});
    auth->setTokens(account.token, account.refreshToken);
    // Timers are told by the order they were made: the new link's are a new clock's.
    clock = std::make_shared<FakeLinkClock>();
    recreateManager();
    ASSERT_TRUE(connectLink());

    // A good answer is prepared, so that the sign-out and not a failed refresh is what keeps the
    // link closed.
    refreshService.answer(
        200, "application/json",
        QJsonDocument(QJsonObject{{"token", account.token}, {"refreshToken", "renewed-refresh"}}).toJson());
    // Runs when the request has come in and the manager is waiting for its answer, which places
    // the sign-out exactly inside that wait.
    refreshService.beforeAnswering([&] { auth->clearTokens(); });
    ASSERT_EQ(
        http_
            .postJson(control("/control/links/close"),
                      {{"device_id", manager->deviceUuid()}, {"code", 4401}, {"reason", "authentication required"}})
            .status,
        200);
    // This line marks the end of the refresh. Checking the timers earlier would pass without
    // showing anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment->countInLog("its answer is dropped") == 1; }, kWaitMs));
    EXPECT_EQ(refreshService.requests().size(), 1);
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Disconnected);
    EXPECT_FALSE(clock->timer(kTokenRetry).isActive()) << "a refresh was scheduled for a session that is gone";
    EXPECT_FALSE(clock->timer(kReconnect).isActive());
    EXPECT_FALSE(statusTexts().contains("Session Retry"));
}

TEST_F(WebSocketManagerServiceTest, PolicyClosesRenewOnlyWhenAboutAuthentication) {
    struct Case {
        const char* reason;
        bool renews;
    };
    ASSERT_TRUE(connectLink());
    // Both rounds close with the general policy code 1008, so the reason text decides. The
    // capitals in the first one show that the match ignores case.
    for (const Case test :
         {Case{"AUTHENTICATION expired", true}, Case{"device id belongs to another account", false}}) {
        SCOPED_TRACE(test.reason);
        // The log and the clock's list of starts keep growing over both rounds, so each round
        // compares with its own starting count.
        const int refreshesBefore = environment->countInLog("WebSocket: Attempting token refresh");
        const int reconnectsBefore = clock->starts(kReconnect).size();
        ASSERT_EQ(http_
                      .postJson(control("/control/links/close"),
                                {{"device_id", manager->deviceUuid()}, {"code", 1008}, {"reason", test.reason}})
                      .status,
                  200);
        if (test.renews) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return environment->countInLog("WebSocket: Attempting token refresh") == refreshesBefore + 1; },
                kWaitMs));
        } else {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return clock->starts(kReconnect).size() == reconnectsBefore + 1; }, kWaitMs));
            EXPECT_TRUE(environment->currentLog().contains("is not about the session - reconnecting later"));
            EXPECT_EQ(environment->countInLog("WebSocket: Attempting token refresh"), refreshesBefore);
            // This branch waits out a back-off, which ends only when the clock is moved; the
            // renewing branch reconnects by itself.
            clock->advance(clock->timer(kReconnect).remainingTime());
        }
        ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    }
}

TEST_F(WebSocketManagerServiceTest, RetryClosesAndReconnectsAfterTheFirstDelay) {
    ASSERT_TRUE(connectLink());
    manager->closeConnection(false);
    // The closing goes through the event loop, so the reconnect is scheduled some time after
    // closeConnection returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Reconnecting);
    // The first delay of the back-off, because the successful connect left no failed attempts to
    // count.
    EXPECT_EQ(clock->timer(kReconnect).interval(), 1000);
    EXPECT_FALSE(manager->deviceUuid().isEmpty()) << "the device id survives a reconnection";
    clock->advance(1000);
    EXPECT_TRUE(waitForState(WebSocketManager::Connected));
}

TEST_F(WebSocketManagerServiceTest, ThreeRefusalsInARowSignTheUserOut) {
    ASSERT_TRUE(connectLink());
    QSignalSpy invalid(manager.get(), &WebSocketManager::tokenInvalid);
    // Revoking the session closes its link with 4401 by itself.
    ASSERT_EQ(http_.postJson(control("/control/sessions/revoke"), {{"session_id", account.sessionId}}).status, 200);
    // The first refresh follows the close directly and is refused, which starts the retry timer
    // with 5000 ms. The two advances below bring the second and third refusal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kTokenRetry).isActive(); }, kWaitMs));
    clock->advance(5000);
    // Needs no wait: the refresh set off by the timer has run to its end by the time advance()
    // returns.
    ASSERT_TRUE(clock->timer(kTokenRetry).isActive());
    clock->advance(10000);
    // Two waits for three refusals: the third one ends the session instead of starting the timer
    // again.
    EXPECT_EQ(clock->starts(kTokenRetry), (QList<int>{5000, 10000}));
    EXPECT_EQ(statusTexts().count("Session Retry"), 2);
    EXPECT_EQ(invalid.count(), 1) << "one sign-out: MainApp reports each tokenInvalid";
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Disconnected);
    EXPECT_EQ(auth->tokenConnectionState(), TokenConnectionState::InvalidToken);
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: Token definitively rejected — forcing logout"));
    EXPECT_FALSE(environment->currentLog().contains(account.refreshToken));
}

TEST_F(WebSocketManagerServiceTest, PassingRefreshFailuresAreRetriedWithTheirOwnBackOff) {
    ASSERT_TRUE(connectLink());
    // Makes the next five refreshes fail for a reason other than a refused token. The one after
    // the close uses the first failure, the first four delays use the others, and the refresh
    // after the fifth delay succeeds.
    QSettings(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"))
        .setValue("debug_simulate_refresh_other_error", 5);
    ASSERT_EQ(
        http_.postJson(control("/control/links/close"), {{"device_id", manager->deviceUuid()}, {"code", 4401}}).status,
        200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kTokenRetry).isActive(); }, kWaitMs));
    // The delay doubles from 5000 ms and is capped, so 30000 stands where 40000 would follow. Five
    // failures of this kind do not sign the user out, unlike three refusals.
    for (int delay : {5000, 10000, 20000, 30000, 30000}) {
        EXPECT_EQ(clock->timer(kTokenRetry).interval(), delay);
        EXPECT_FALSE(clock->timer(kReconnect).isActive()) << "a pending refresh holds the reconnect back";
        clock->advance(delay);
    }
    ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    EXPECT_EQ(clock->starts(kTokenRetry), (QList<int>{5000, 10000, 20000, 30000, 30000}));
    EXPECT_EQ(auth->tokenConnectionState(), TokenConnectionState::Connected);
    EXPECT_EQ(links().size(), 1);
}

TEST_F(WebSocketManagerServiceTest, ServiceRestartIsFollowedWithTheBackOffDelays) {
    ASSERT_TRUE(connectLink());
    QSignalSpy announced(manager.get(), &WebSocketManager::reconnectScheduled);
    service_->kill();
    ASSERT_TRUE(waitForState(WebSocketManager::Reconnecting));
    // Doubles from 1000 to 8000 ms, stays at 15000 for attempts 4 to 9 counted from zero, and is
    // 60000 from attempt 10 on.
    const QList<int> expected{1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000, 15000, 60000, 60000};
    for (int attempt = 0; attempt < expected.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
        // A failed opening can report both an error and a disconnect; scheduling for each would
        // raise this count by two and skip a delay.
        ASSERT_EQ(clock->starts(kReconnect).size(), attempt + 1) << "one schedule per failed attempt";
        EXPECT_EQ(clock->timer(kReconnect).interval(), expected.at(attempt));
        // The status badge counts down to exactly what was scheduled.
        ASSERT_EQ(announced.size(), attempt + 1);
        // The signal carries the delay and a flag that turns true with the eleventh schedule,
        // together with the step to 60000 ms.
        EXPECT_EQ(announced.at(attempt), (QVariantList{expected.at(attempt), attempt >= 10}));
        clock->advance(expected.at(attempt));
    }
    // Each failed opening is logged as the socket's error.
    EXPECT_FALSE(environment->currentLog().split('\n').filter("[ERROR]").filter("WebSocket: Socket error").isEmpty());
    QString error;
    // Lets the last attempt fail before the service starts, so that the success below belongs to
    // the next scheduled attempt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    clock->advance(60000);
    ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    EXPECT_EQ(links().size(), 1);
    // Counts the first connect and this one; the failed openings in between do not count.
    EXPECT_EQ(handler.linkEstablished, 2);
    // A success starts the back-off again from the beginning.
    service_->kill();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    EXPECT_EQ(clock->timer(kReconnect).interval(), 1000);
}

TEST_F(WebSocketManagerServiceTest, KeepAlivePingsAreNumberedAndSlowPongsLogged) {
    ASSERT_TRUE(connectLink());
    EXPECT_EQ(clock->timer(kPing).interval(), 30000);
    // Answered by the service; the fake clock makes the round trip 1500 ms.
    clock->advance(30000);
    // The ping timer has fired and sent the ping, and the wait for its pong now runs.
    ASSERT_TRUE(clock->timer(kPongTimeout).isActive());
    // Moved before the event loop gets to read the pong, so the link measures 1500 ms. It has to
    // stay below the 5000 ms pong deadline.
    clock->advance(1500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clock->timer(kPongTimeout).isActive(); }, kWaitMs));
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: Slow pong, round trip 1500 ms"));
    // The next keep-alive ping carries "ping-2".
    manager->sendPing();
    clock->advance(200);
    // The pong is handed in directly. Its text has to match the ping that is waiting, and the
    // round trip comes from the clock's 200 ms rather than from the first argument.
    manager->onSocketPong(0, "ping-2");
    EXPECT_FALSE(clock->timer(kPongTimeout).isActive());
    // Twenty answered pings give one summary and start a new one.
    for (int i = 0; i < 18; ++i) {
        // With the two pings above, these 18 make 20. The clock stands still for them, so their
        // round trips are 0 ms, the minimum the summary reports.
        manager->sendPing();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clock->timer(kPongTimeout).isActive(); }, kWaitMs));
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return environment->currentLog().contains("WebSocket: Pong round trip over 20 pings: min 0 ms"); },
        kWaitMs));
}

TEST_F(WebSocketManagerServiceTest, OneMissedPongPingsAgainAndTwoReconnect) {
    ASSERT_TRUE(connectLink());
    manager->sendPing();
    // The pong may already be on its way, but advance() fires the deadline without running the
    // event loop that would read it.
    clock->advance(5000);  // before the service's pong is read
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: No pong within 5 s (1/2), pinging again"));
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Connected);
    // The repeated ping has its own 5000 ms deadline, so a dead link is given up 10 seconds after
    // the first unanswered ping.
    clock->advance(5000);
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: Pong timeout - no response received"));
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Reconnecting);
    EXPECT_TRUE(statusTexts().contains("Reconnecting"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    EXPECT_EQ(clock->timer(kReconnect).interval(), 1000);
    clock->advance(1000);
    EXPECT_TRUE(waitForState(WebSocketManager::Connected));
}

TEST_F(WebSocketManagerServiceTest, NetworkChangeChecksThePathAfterOneDebounce) {
    ASSERT_TRUE(connectLink());
    // Each change starts the 1000 ms wait again. After the loop 200 ms of the last wait have
    // passed; the 799 below make 999, and the single millisecond after that completes it.
    for (int i = 0; i < 3; ++i) {
        manager->handleNetworkChange();
        clock->advance(200);
    }
    EXPECT_FALSE(manager->isReadyForMessages()) << "not ready while the path is unchecked";
    clock->advance(799);
    EXPECT_FALSE(clock->timer(kPongTimeout).isActive()) << "no reaction before 1000 ms after the last change";
    // A frame and an older ping's pong are no sign of life for the check.
    manager->onInboundTextFrame();
    clock->advance(1);
    ASSERT_TRUE(clock->timer(kPongTimeout).isActive());
    // No ping of this name is waiting, so the deadline has to keep running.
    manager->onSocketPong(0, "ping-99");
    EXPECT_TRUE(clock->timer(kPongTimeout).isActive());
    // The service's real pong to the check ping ends the check here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isReadyForMessages(); }, kWaitMs));
    // Three changes led to one check because they fell into the same wait.
    EXPECT_EQ(environment->countInLog("WebSocket: Network changed - checking the connection with a ping"), 1);
    // The next change checks with "path-check-2"; its own pong ends the check.
    manager->handleNetworkChange();
    clock->advance(1000);
    EXPECT_FALSE(manager->isReadyForMessages());
    // Handed in directly and checked at once, so the result does not hang on when the service's
    // own pong is read.
    manager->onSocketPong(0, "path-check-2");
    EXPECT_TRUE(manager->isReadyForMessages());
}

TEST_F(WebSocketManagerServiceTest, VanishedLocalAddressReconnectsAtOnce) {
    ASSERT_TRUE(connectLink());
    // The socket itself stays open and the service could still answer. The missing address alone
    // makes the link give up, with no ping and no pong deadline to wait for.
    addressGone = true;
    manager->handleNetworkChange();
    clock->advance(1000);
    EXPECT_TRUE(environment->currentLog().contains("is gone after a network change - reconnecting now"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    // Put back before the scheduled attempt, so that the new link finds its local address present.
    addressGone = false;
    clock->advance(1000);
    EXPECT_TRUE(waitForState(WebSocketManager::Connected));
}

// A client tunnel that takes the default route may strand the open connection on the old path: its check
// ping goes at once and must be answered within a second, not after the usual two five-second deadlines.
TEST_F(WebSocketManagerServiceTest, AMovedDefaultRouteKeepsALinkThatAnswersAndReopensOneThatDoesNotWithinASecond) {
    ASSERT_TRUE(connectLink());
    manager->handleRouteChange();
    // Holds right after the call: a route change has no 1000 ms wait in front of it, unlike a
    // network change.
    EXPECT_FALSE(manager->isReadyForMessages()) << "not ready while the path is unchecked";
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isReadyForMessages(); }, kWaitMs));
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Connected);

    manager->handleRouteChange();
    clock->advance(1000);  // before the service's pong is read
    // One missed deadline of 1000 ms is enough here; there is no second ping as with the
    // keep-alive.
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: Pong timeout - no response received"));
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Reconnecting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    clock->advance(1000);
    EXPECT_TRUE(waitForState(WebSocketManager::Connected));
}

// The service, kept outside a connecting tunnel, now follows its routes: the link is reopened there at once as a
// planned move, which neither the person (no status but "Connected") nor the log (no warning) takes for a failure,
// and the old connection's pong deadline is gone with it.
TEST_F(WebSocketManagerServiceTest, ALinkMovedToANewRouteIsReopenedThereWithoutAFailure) {
    ASSERT_TRUE(connectLink());
    const QString firstSocketLine = QStringLiteral("WebSocket: New socket created");
    // Leaves a pong deadline running on the old connection, which the move has to cancel.
    manager->sendPing();
    statuses->clear();
    // The log is not cleared, so its length is noted and the text after it taken as what the move
    // wrote.
    const QString logBefore = environment->currentLog();

    manager->reopenOnNewRoute();
    ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    // Being Connected does not by itself show a reopened link. The second establishment and the
    // second socket do.
    EXPECT_EQ(handler.linkEstablished, 2);
    EXPECT_EQ(environment->countInLog(firstSocketLine), 2);
    // Longer than two pong deadlines of 5000 ms, so a deadline left over from the old connection
    // would show up as a reconnect, yet short of the 30000 ms until the next keep-alive ping.
    clock->advance(10000);
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Connected);
    EXPECT_EQ(statusTexts(), QStringList{"Connected"});
    const QString moved = environment->currentLog().mid(logBefore.size());
    EXPECT_TRUE(moved.contains("WebSocket: The link to the service moves to the new route")) << moved.toStdString();
    for (const char* failure : {"WARNING", "ERROR", "Pong timeout", "Reconnecting"})
        EXPECT_FALSE(moved.contains(QLatin1String(failure))) << failure << "\n" << moved.toStdString();
}

TEST_F(WebSocketManagerServiceTest, NetworkChangeWhileWaitingCutsALongBackOffShort) {
    ASSERT_TRUE(connectLink());
    service_->kill();
    ASSERT_TRUE(waitForState(WebSocketManager::Reconnecting));
    // Uses up the four short delays, so that the attempt pending afterwards waits 15000 ms.
    for (int delay : {1000, 2000, 4000, 8000}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
        clock->advance(delay);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    ASSERT_EQ(clock->timer(kReconnect).interval(), 15000);
    manager->handleNetworkChange();
    clock->advance(1000);
    // The change is acted on 1000 ms later, when 14000 ms of the delay are left; these are
    // replaced by 1000.
    EXPECT_EQ(clock->timer(kReconnect).remainingTime(), 1000);
    EXPECT_TRUE(environment->currentLog().contains("WebSocket: Network changed while waiting to reconnect"));
    clock->advance(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    // Without the new start, the failed attempt would be followed by another long delay.
    EXPECT_EQ(clock->timer(kReconnect).interval(), 1000) << "the attempt count started again";
    // With less than a second left nothing changes.
    clock->advance(200);
    // 800 ms are left at this point, so the attempt comes due before the 1000 ms wait after the
    // change has ended, and the log count stays at one.
    manager->handleNetworkChange();
    clock->advance(1000);
    EXPECT_EQ(environment->countInLog("WebSocket: Network changed while waiting to reconnect"), 1);
}

TEST_F(WebSocketManagerServiceTest, StopWithoutASocketStillReportsAndClearsTheDevice) {
    ASSERT_TRUE(connectLink());
    // Clears the device id, in contrast to closeConnection(false), which keeps it for the
    // reconnect.
    manager->stopConnection();
    EXPECT_EQ(manager->connectionState(), WebSocketManager::Disconnected);
    EXPECT_TRUE(manager->deviceUuid().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return links().isEmpty(); }, kWaitMs));
    // No socket is left to report a disconnect, so this second status comes from stopConnection
    // itself.
    manager->stopConnection();
    EXPECT_EQ(statusTexts().count("Disconnected"), 2);
    QSignalSpy states(manager.get(), &WebSocketManager::connectionStateChanged);
    // A stopped manager can be started again. The link is opened here so that the destructor below
    // has a live connection to end.
    ASSERT_TRUE(connectLink());
    manager.reset();
    // The spy keeps its own copies of the arguments, so it can be read after the manager is gone.
    EXPECT_EQ(states.last().at(0).value<WebSocketManager::ConnectionState>(), WebSocketManager::Disconnected);
}

// The badge that tells the user the link is down, over a window, against this link and the service: it shows
// after 6 s, counts down to the attempt the link really scheduled, hides on reconnect, and Retry Now reconnects.
TEST_F(WebSocketManagerServiceTest, TheLinkBadgeCountsDownToTheScheduledAttemptAndRetryNowReconnects) {
    ASSERT_TRUE(connectLink());
    QWidget window;
    window.resize(480, 300);
    window.show();
    // The window owns the badge and is local to the test, so both are gone before TearDown
    // destroys the manager that the badge watches.
    auto* badge = new WebSocketStatusWidget(manager.get(), &window, clock);
    // Rounds up to whole seconds, so 1 ms left still reads as 1s and 1001 ms as 2s.
    const auto nextAttemptText = [&] {
        return QStringLiteral("Next attempt in %1s").arg((clock->timer(kReconnect).remainingTime() + 999) / 1000);
    };

    service_->kill();
    int elapsed = 0;
    // Steps from attempt to attempt without passing 6000 ms. The delays are 1000, 2000 and 4000,
    // and the last is cut to 3000, so the badge appears with 1000 ms of the third delay left.
    while (elapsed < 6000) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
        EXPECT_FALSE(badge->isVisible()) << "shown after " << elapsed << " ms";
        const int step = std::min(clock->timer(kReconnect).remainingTime(), 6000 - elapsed);
        clock->advance(step);
        elapsed += step;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    ASSERT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->countdownText(), nextAttemptText());
    // Spends that last second; the attempt fails, and the fourth delay of 8000 ms begins.
    clock->advance(clock->timer(kReconnect).remainingTime());
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->timer(kReconnect).isActive(); }, kWaitMs));
    EXPECT_EQ(badge->countdownText(), "Next attempt in 8s") << "the next delay of the back-off";
    EXPECT_EQ(badge->countdownText(), nextAttemptText());

    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    clock->advance(clock->timer(kReconnect).remainingTime());
    ASSERT_TRUE(waitForState(WebSocketManager::Connected));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !badge->isVisible(); }, kWaitMs));

    // Retry Now drops the link and opens it again at once, whatever the back-off would have waited.
    const int linksBefore = handler.linkEstablished;
    // Puts the badge up although the link is in fact connected, which gives the button something
    // to close and reopen.
    badge->simulateStatus("Disconnected");
    ASSERT_TRUE(badge->isVisible());
    badge->onRetryButtonClicked();
    // Far below the shortest back-off of 1000 ms, so a link opened now cannot come from the
    // reconnect timer.
    clock->advance(100);
    // The link was Connected before the click too, so the establishment count is awaited rather
    // than the state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.linkEstablished == linksBefore + 1; }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !badge->isVisible(); }, kWaitMs));
}

}  // namespace

// The badge test needs widgets; IsolatedAppEnvironment keeps an application made first.
