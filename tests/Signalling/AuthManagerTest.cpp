/*
 * Drives AuthManager through sign-in, expiry, refresh, sign-out and restart with a settable clock,
 * a loopback HTTP server and a token file below the isolated environment's root. Tests build
 * tokens with jwt or tokenExpiringAt, hand them over through setTokens, and check return values,
 * signals, the log or the stored file. Server and manager share the test's thread, so a request is
 * served while the manager waits in its event loop. The canned reply must be set before the call
 * that refreshes, which can be setTokens or isJWTValid as well as refreshAuthToken. Two tests
 * replace the file with a store that keeps nothing.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <atomic>
#include <thread>
#include <vector>

#include "CannedHttpServer.h"
#include "Signalling/AuthManager.h"
#include "Signalling/FileTokenStore.h"
#include "Utils/DeploymentSettings.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// A fixed time in seconds, the unit of the exp claim, so that no result depends on the real clock.
constexpr qint64 kNow = 1'900'000'000;

// JWT parts use the URL alphabet and drop the trailing "=", so the reader has to restore the
// padding itself.
QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The signature is just the encoded word "signature": these tests need tokens that can be read,
// not verified. Without it the token has two parts and a single dot.
QString jwt(const QJsonObject& claims, bool withSignature = true) {
    QByteArray text = base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    if (withSignature) text += "." + base64Url("signature");
    return QString::fromLatin1(text);
}

// Equal arguments give equal text, so a test can call this again to get the very token it handed
// over before.
QString tokenExpiringAt(qint64 exp, const QString& sub = "0b7c4f2e-8d61-5a3e-9f00-123456789abc") {
    return jwt({{"sub", sub}, {"exp", exp}, {"email", "ada@example.org"}, {"name", "Ada"}});
}

class AuthManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        IsolatedAppEnvironment::ensureCoreApplication();
        deployment = DeploymentSettings::load(environment.root() + "/deployment.ini");
        useService(service.port());
    }

    // The development back end at a loopback port of the test.
    void useService(quint16 port) {
        // The temporary QSettings is destroyed at the end of the statement, which writes the value
        // out for later readers.
        QSettings(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp")).setValue("backend", "dev");
        QFile file(environment.root() + "/deployment.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Service]\nDevelopment=http://127.0.0.1:" + QByteArray::number(port) + "\n");
        // Closing flushes the text to disk; load reads the file by name and would otherwise miss
        // it.
        file.close();
        deployment = DeploymentSettings::load(file.fileName());
    }

    // Both callbacks read the fixture's members when called, so a test can move the clock or the
    // service port under a manager that already exists. Managers made in one test also share one
    // token file, which is how a restart is imitated.
    std::unique_ptr<AuthManager> makeManager() {
        return std::make_unique<AuthManager>(
            std::make_unique<FileTokenStore>(tokenPath()),
            AuthManager::Dependencies{[this] { return now; },
                                      [this] { return ServiceEndpoints::forBackend("dev", deployment); }});
    }

    QString tokenPath() const { return environment.root() + "/private/tokens.json"; }

    // Declared first and so destroyed last: the server and the settings go before the environment
    // they ran in.
    IsolatedAppEnvironment environment;
    CannedHttpServer service;
    DeploymentSettings deployment;
    qint64 now = kNow;
};

TEST_F(AuthManagerTest, ExpiryHasNoMargin) {
    const auto manager = makeManager();
    struct Case {
        qint64 exp;
        bool valid;
    };
    // The token must expire strictly after now: at kNow + 1 it is valid, at exactly kNow it is
    // already expired.
    for (const Case test : {Case{kNow + 1, true}, Case{kNow, false}, Case{kNow - 1, false}}) {
        SCOPED_TRACE(test.exp - kNow);
        manager->setTokens(tokenExpiringAt(test.exp), QString());
        EXPECT_EQ(manager->isJWTValid(), test.valid);
    }
    EXPECT_TRUE(service.requests().isEmpty()) << "no refresh without a refresh token";
}

TEST_F(AuthManagerTest, ClaimsAreReadFromTwoPartTokensAndUnpaddedBase64Url) {
    const auto manager = makeManager();
    // A name whose Base64 holds "+" and "/", which the URL alphabet writes as "-" and "_".
    const QString token = jwt({{"sub", "user-1"}, {"exp", kNow + 60}, {"name", "~~~???"}}, false);
    ASSERT_EQ(token.count('.'), 1);
    ASSERT_TRUE(token.contains('-') && token.contains('_'));
    // The payload is 49 bytes of JSON, which makes 66 characters unpadded; 66 % 4 is 2, so two "="
    // are absent.
    ASSERT_NE(token.split('.').at(1).size() % 4, 0) << "the payload needs padding it does not carry";
    manager->setTokens(token, "refresh");
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(manager->getUserId(), "user-1");
    EXPECT_EQ(manager->getUserDisplayName(), "~~~???");
    // A refresh token alone does not make a session: the token must also split into parts.
    manager->setTokens("no-dots-at-all", "refresh");
    EXPECT_FALSE(manager->isLoggedIn());
    EXPECT_TRUE(environment.currentLog().contains("Token does not have enough parts"));
}

TEST_F(AuthManagerTest, UserIdIsOnlyASafeFolderName) {
    const auto manager = makeManager();
    struct Case {
        QJsonValue sub;
        QString expected;
    };
    // The id becomes a folder name, so a value that could lead out of its parent folder yields an
    // empty id. ".." needs its own case because it holds no slash, and 42 because it is not a
    // string.
    const Case cases[] = {{"0b7c4f2e-8d61-5a3e-9f00-123456789abc", "0b7c4f2e-8d61-5a3e-9f00-123456789abc"},
                          {"../../etc", ""},
                          {"a/b", ""},
                          {"..", ""},
                          {42, ""},
                          {"", ""}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.sub.toVariant().toString().toStdString());
        manager->setTokens(jwt({{"sub", test.sub}, {"exp", kNow + 60}}), "refresh");
        EXPECT_EQ(manager->getUserId(), test.expected);
    }
}

// Signed out is where every first start begins: asked for its user and its token, the manager warns of nothing.
TEST_F(AuthManagerTest, ASignedOutManagerAskedForItsTokenWarnsOfNothing) {
    auto manager = makeManager();
    EXPECT_TRUE(manager->getUserId().isEmpty());
    EXPECT_FALSE(manager->isJWTValid());
    EXPECT_EQ(environment.countInLog("[WARNING]"), 0);
}

TEST_F(AuthManagerTest, UnchangedTokensWhileSignedInEmitNothing) {
    const auto manager = makeManager();
    const QString token = tokenExpiringAt(kNow + 60);
    manager->setTokens(token, "refresh");
    // The spies start after the first sign-in, so its own signals are not counted.
    QSignalSpy changed(manager.get(), &AuthManager::tokenChanged);
    QSignalSpy login(manager.get(), &AuthManager::loginStatusChanged);
    manager->setTokens(token, "refresh");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(login.count(), 0);
    EXPECT_TRUE(environment.currentLog().contains("Tokens unchanged, skipping update."));
}

// An expired token handed over is renewed on the way in: the token announced last is the one now held.
TEST_F(AuthManagerTest, TokenChangedCarriesTheTokenHeldAfterARenewal) {
    const auto manager = makeManager();
    const QString renewed = tokenExpiringAt(kNow + 3600);
    // The answer is set first because setTokens itself sends the refresh when it is given an
    // expired token.
    service.answer(200, "application/json",
                   QJsonDocument(QJsonObject{{"token", renewed}, {"refreshToken", "r2"}}).toJson());
    QSignalSpy changed(manager.get(), &AuthManager::tokenChanged);
    manager->setTokens(tokenExpiringAt(kNow - 1), "refresh");
    ASSERT_EQ(manager->getAuthToken(), renewed);
    ASSERT_FALSE(changed.isEmpty());
    // Only the last signal is checked: an earlier one may carry the expired token, but listeners
    // must end up with the renewed one.
    EXPECT_EQ(changed.last().at(0).toString(), renewed);
}

TEST_F(AuthManagerTest, RefreshAnswersAreClassified) {
    struct Case {
        const char* name;
        int status;
        QByteArray contentType;
        QByteArray body;
        int expected;
    };
    // Rejected means the service refused the session; the other failures say nothing final about
    // it. A 401 counts as a refusal only with a JSON body, since a captive portal can answer 401
    // with its own HTML page. With status 200 the error text decides: "Session NOT FOUND" is a
    // refusal, "try later" is not.
    const Case cases[] = {
        {"success", 200, "application/json",
         QJsonDocument(QJsonObject{{"token", tokenExpiringAt(kNow + 3600)}, {"refreshToken", "r2"}}).toJson(),
         AuthManager::Success},
        {"401 with JSON", 401, "application/json", R"({"error":"invalid refresh token"})", AuthManager::Rejected},
        {"401 with HTML", 401, "text/html", "<html>captive portal</html>", AuthManager::NetworkError},
        {"403", 403, "application/json", "{}", AuthManager::Rejected},
        {"405", 405, "text/plain", "no", AuthManager::Rejected},
        {"404", 404, "text/plain", "gone", AuthManager::OtherError},
        {"500", 500, "text/plain", "oops", AuthManager::OtherError},
        {"error word", 200, "application/json", R"({"error":"Session NOT FOUND"})", AuthManager::Rejected},
        {"other error", 200, "application/json", R"({"error":"try later"})", AuthManager::OtherError},
        {"not JSON", 200, "text/plain", "hello", AuthManager::OtherError},
        {"missing token", 200, "application/json", R"({"refreshToken":"r2"})", AuthManager::OtherError},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto manager = makeManager();
        // With 60 seconds left the token needs no renewal here, so the one request of each case
        // comes from the explicit refresh below.
        manager->setTokens(tokenExpiringAt(kNow + 60), "refresh-secret-value");
        service.answer(test.status, test.contentType, test.body);
        EXPECT_EQ(manager->refreshAuthToken(), test.expected);
        EXPECT_EQ(QJsonDocument::fromJson(service.requests().last()).object().value("refresh_token").toString(),
                  "refresh-secret-value");
    }
    // Neither the tokens nor the answer body reach the log.
    EXPECT_FALSE(environment.currentLog().contains("refresh-secret-value"));
    EXPECT_FALSE(environment.currentLog().contains(tokenExpiringAt(kNow + 3600)));
    EXPECT_FALSE(environment.currentLog().contains("captive portal</html>"));
}

// The refresh waits in an event loop that takes clicks: a sign-out or a new sign-in may come before its answer, which
// then renews or rejects a session no longer held.
TEST_F(AuthManagerTest, AnAnswerToARefreshOfASessionNoLongerHeldIsDropped) {
    const QString renewed = tokenExpiringAt(kNow + 3600);
    const QByteArray renewal = QJsonDocument(QJsonObject{{"token", renewed}, {"refreshToken", "r2"}}).toJson();
    // Another user and another expiry, so this token can be mistaken neither for the old one nor
    // for the renewed one.
    const QString next = tokenExpiringAt(kNow + 600, "next-user");
    struct Case {
        const char* name;
        bool signInAgain;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {"signed out, renewed", false, 200, renewal},
        {"signed in anew, renewed", true, 200, renewal},
        {"signed in anew, rejected", true, 401, R"({"error":"invalid refresh token"})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto manager = makeManager();
        manager->setTokens(tokenExpiringAt(kNow + 60), "r1");
        service.answer(test.status, "application/json", test.body);
        // The step runs inside refreshAuthToken, after the request has arrived and before its
        // reply is written, which puts the change of session exactly in the wait.
        service.beforeAnswering([&] {
            manager->clearTokens();
            if (test.signInAgain) manager->setTokens(next, "r-next");
        });
        QSignalSpy login(manager.get(), &AuthManager::loginStatusChanged);
        // Neither Success nor Rejected would be true of the session now held, so the dropped
        // answer is reported as OtherError.
        EXPECT_EQ(manager->refreshAuthToken(), AuthManager::OtherError);
        // The step refers to this round's manager and case, so it is removed before they go out of
        // scope.
        service.beforeAnswering({});
        EXPECT_EQ(manager->isLoggedIn(), test.signInAgain);
        EXPECT_EQ(manager->getAuthToken(), test.signInAgain ? next : QString());
        EXPECT_EQ(manager->getRefreshToken(), test.signInAgain ? "r-next" : QString());
        // A new store reads the file afresh, which shows that the late answer did not reach the
        // disk either.
        EXPECT_EQ(FileTokenStore(tokenPath()).load().refreshToken, test.signInAgain ? "r-next" : QString());
        ASSERT_FALSE(login.isEmpty());
        // Listeners must be left with the state that really holds, whatever signals came before.
        EXPECT_EQ(login.last().at(0).toBool(), test.signInAgain);
    }
}

TEST_F(AuthManagerTest, UnreachableServiceIsANetworkErrorAndKeepsTheSession) {
    const auto manager = makeManager();
    manager->setTokens(tokenExpiringAt(kNow + 60), "refresh");
    // The system picks a free port for the probe. Leaving the block closes it, so nothing listens
    // there and a connection is refused.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    useService(closedPort);
    // The token ran out at kNow + 60, so the validity check has to try a refresh, and that attempt
    // fails on the closed port.
    now = kNow + 120;
    EXPECT_TRUE(manager->isJWTValid()) << "a passing failure keeps the session";
    EXPECT_EQ(manager->tokenConnectionState(), TokenConnectionState::Disconnected);
    EXPECT_EQ(manager->refreshAuthToken(), AuthManager::NetworkError);
}

TEST_F(AuthManagerTest, RejectedRefreshOfAnExpiredTokenInvalidatesTheSession) {
    const auto manager = makeManager();
    manager->setTokens(tokenExpiringAt(kNow + 60), "refresh");
    QSignalSpy expired(manager.get(), &AuthManager::tokenExpired);
    service.answer(401, "application/json", R"({"error":"invalid refresh token"})");
    // Now equals exp, the first second at which the token counts as expired.
    now = kNow + 60;
    EXPECT_FALSE(manager->isJWTValid());
    EXPECT_EQ(manager->tokenConnectionState(), TokenConnectionState::InvalidToken);
    // One signal in all, although the state was queried again after the session had been found
    // invalid.
    EXPECT_EQ(expired.count(), 1);
}

TEST_F(AuthManagerTest, SimulatedOtherErrorsSendNoRequest) {
    const auto manager = makeManager();
    manager->setTokens(tokenExpiringAt(kNow + 60), "refresh");
    QSettings backendStore(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    // The setting is a countdown: each refresh takes one off and returns OtherError, so three
    // calls bring it from 3 to 0.
    backendStore.setValue("debug_simulate_refresh_other_error", 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager->refreshAuthToken(), AuthManager::OtherError);
    EXPECT_EQ(backendStore.value("debug_simulate_refresh_other_error").toInt(), 0);
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(AuthManagerTest, TokensSurviveARestartInThePrivateFileAndNotInTheSettings) {
    const QString token = tokenExpiringAt(kNow + 60);
    {
        const auto manager = makeManager();
        manager->setTokens(token, "refresh");
    }
    // No setTokens call follows, so the session can only come from the file the first manager left
    // behind.
    const auto restarted = makeManager();
    EXPECT_TRUE(restarted->isLoggedIn());
    EXPECT_EQ(restarted->getAuthToken(), token);
    // QFile keeps its permission flags in hexadecimal digits, so the mask is 0x0077 and not the
    // octal 077 of chmod.
    EXPECT_EQ(QFile::permissions(tokenPath()) & 0x0077, 0) << "no access for group or others";
    const QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    EXPECT_FALSE(settings.contains("authToken"));
    // Signing out must delete the file itself, not leave an empty one.
    restarted->clearTokens();
    EXPECT_FALSE(QFile::exists(tokenPath()));
}

// A store that finds the session only after start (a keyring a person unlocks late).
class LateTokenStore : public ITokenStore {
public:
    // Nothing is found at start, so a manager built on this store begins signed out.
    SessionTokens load() override { return {}; }
    bool save(const SessionTokens&) override { return true; }
    bool clear() override { return true; }
    QString describe() const override { return QStringLiteral("a late store"); }
    // Keeps the manager's handler, so that the test can choose the moment at which the session
    // turns up.
    void onArrival(ArrivalHandler handler) override { arrival = std::move(handler); }

    ArrivalHandler arrival;
};

TEST_F(AuthManagerTest, ASessionTheStoreFindsLateSignsIn) {
    auto store = std::make_unique<LateTokenStore>();
    // The manager takes ownership of the store below; this reference stays usable as long as the
    // manager lives.
    LateTokenStore& late = *store;
    // The endpoints callback is left empty, which is enough because a token with 60 seconds left
    // causes no refresh.
    const AuthManager manager(std::move(store), AuthManager::Dependencies{[this] { return now; }, {}});
    EXPECT_FALSE(manager.isLoggedIn());
    QSignalSpy signedIn(&manager, &AuthManager::loginStatusChanged);
    // The manager must have registered its handler during construction, before anyone asks it for
    // a token.
    ASSERT_TRUE(late.arrival);
    const QString token = tokenExpiringAt(kNow + 60);
    late.arrival({token, "refresh"});
    EXPECT_TRUE(manager.isLoggedIn());
    EXPECT_EQ(manager.getAuthToken(), token);
    ASSERT_EQ(signedIn.size(), 1);
    EXPECT_TRUE(signedIn.front().front().toBool());
}

// Pool threads read the user id (it names the folder a tunnel's configuration is saved in) while a sign-in replaces
// the token on the window's thread. Several read at once, as several pool tasks may. Each token is made anew, so that
// each replacement frees the one before it.
TEST_F(AuthManagerTest, TheUserIdReadWhileAnotherThreadReplacesTheTokenIsAlwaysAWholeOne) {
    // This store's save does nothing, so the many replacements below cost no disk writes.
    AuthManager manager(std::make_unique<LateTokenStore>(), AuthManager::Dependencies{[this] { return now; }, {}});
    // Signed in before the readers start, so an empty id is never a correct reading and counts as
    // broken.
    manager.setTokens(tokenExpiringAt(kNow + 60, "user-a"), "refresh");
    std::atomic<bool> done = false;
    std::atomic<int> broken = 0;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader)
        readers.emplace_back([&] {
            while (!done) {
                const QString id = manager.getUserId();
                // Readers only count bad values; the check is made once, on the test's thread,
                // after they have ended.
                if (id != "user-a" && id != "user-b") ++broken;
            }
        });
    // Odd rounds set user-b and even ones user-a. As the start was user-a, each call changes the
    // token and none is skipped as unchanged.
    for (int i = 1; i < 50000; ++i) manager.setTokens(tokenExpiringAt(kNow + 60, i % 2 ? "user-b" : "user-a"), "r");
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(broken, 0);
}

TEST_F(AuthManagerTest, TokensInTheOldSettingsFileAreMovedOnceAndRemoved) {
    const QString token = tokenExpiringAt(kNow + 60);
    {
        QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
        settings.setValue("authToken", token);
        settings.setValue("refreshToken", "old-refresh");
    }
    // Construction alone does the move: the tokens are taken from the old settings, written to the
    // file and removed from the settings.
    const auto manager = makeManager();
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(manager->getRefreshToken(), "old-refresh");
    const QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    EXPECT_FALSE(settings.contains("authToken"));
    EXPECT_FALSE(settings.contains("refreshToken"));
    EXPECT_EQ(FileTokenStore(tokenPath()).load().refreshToken, "old-refresh");
}

}  // namespace
