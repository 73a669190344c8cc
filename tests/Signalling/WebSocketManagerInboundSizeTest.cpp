// The signalling link's cap on one inbound message, against a local WebSocket peer.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include "FakeLinkClock.h"
#include "RecordingMessageHandler.h"
#include "Signalling/AuthManager.h"
#include "Signalling/FileTokenStore.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/DeploymentSettings.h"
#include "support/IsolatedAppEnvironment.h"

// Named: the unity build shares one anonymous namespace with the other link tests.
namespace InboundSizeCap {

// In seconds since 1970. The token's expiry is counted from it and AuthManager gets it as its
// clock, so the token has an hour left whenever the test runs.
constexpr qint64 kNow = 1'900'000'000;
constexpr qsizetype kCapBytes = 4 * 1024 * 1024;
constexpr int kWaitMs = 10000;

// Builds a token in the JWT shape: header, claims and signature, each in base64url without padding
// and joined by dots. The signature is just a word, so this suits code that reads the claims
// without verifying them.
QString tokenValidAtNow() {
    const QJsonObject claims{
        {"sub", "0b7c4f2e-8d61-5a3e-9f00-123456789abc"}, {"exp", kNow + 3600}, {"email", "ada@example.org"}};
    QByteArrayList parts{R"({"alg":"HS256","typ":"JWT"})", QJsonDocument(claims).toJson(QJsonDocument::Compact),
                         "signature"};
    for (QByteArray& part : parts) part = part.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(parts.join('.'));
}

// An ERROR frame of exactly `bytes` bytes, its message padded with ASCII.
QString errorFrameOfBytes(qsizetype bytes) {
    // Prefix and suffix are ASCII too, so QString's count of UTF-16 units equals the bytes sent as
    // UTF-8. For the cap of 4194304 bytes they take 38 and 3, leaving 4194263 for padding. The
    // argument must be at least 41.
    const QString prefix = QStringLiteral(R"({"type":"ERROR","payload":{"message":")");
    const QString suffix = QStringLiteral(R"("}})");
    return prefix + QString(bytes - prefix.size() - suffix.size(), QLatin1Char('x')) + suffix;
}

class WebSocketManagerInboundSizeTest : public ::testing::Test {
protected:
    // Each step feeds the next: listening gives the port, the deployment file names it, the
    // endpoints come from that file, and the manager needs an AuthManager that is already logged
    // in.
    void SetUp() override {
        IsolatedAppEnvironment::ensureCoreApplication();
        // Port 0 lets the system choose a free port, so parallel runs do not collide.
        ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&peer, &QWebSocketServer::newConnection,
                         [this] { peerSide.reset(peer.nextPendingConnection()); });
        QSettings(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp")).setValue("backend", "dev");
        QFile file(environment.root() + "/deployment.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Service]\nDevelopment=http://127.0.0.1:" + QByteArray::number(peer.serverPort()) + "\n");
        // Closing writes out the buffered text, which load() then reads by file name.
        file.close();
        deployment = DeploymentSettings::load(file.fileName());
        const ServiceEndpoints::Source endpoints = [this] { return ServiceEndpoints::forBackend("dev", deployment); };
        auth = std::make_unique<AuthManager>(std::make_unique<FileTokenStore>(environment.root() + "/tokens.json"),
                                             AuthManager::Dependencies{[] { return kNow; }, endpoints});
        auth->setTokens(tokenValidAtNow(), QStringLiteral("refresh"));
        ASSERT_TRUE(auth->isLoggedIn());
        const auto loopbackOnly = [] { return QList<QHostAddress>{QHostAddress::LocalHost}; };
        manager = std::make_unique<WebSocketManager>(
            auth.get(), nullptr,
            WebSocketManager::Dependencies{std::make_shared<FakeLinkClock>(), endpoints, loopbackOnly});
        manager->setMessageHandler(&handler);
    }

    void TearDown() override {
        // The manager holds a plain pointer to auth, so it has to go first.
        manager.reset();
        auth.reset();
    }

    IsolatedAppEnvironment environment;
    QWebSocketServer peer{QStringLiteral("peer"), QWebSocketServer::NonSecureMode};
    // Declared after the server so that it is destroyed before it: the accepted socket is the
    // server's child, and the other order would delete it twice.
    std::unique_ptr<QWebSocket> peerSide;
    DeploymentSettings deployment;
    std::unique_ptr<AuthManager> auth;
    RecordingMessageHandler handler;
    std::unique_ptr<WebSocketManager> manager;
};

TEST_F(WebSocketManagerInboundSizeTest, AMessageAtTheCapIsHandledAndOneByteMoreClosesTheLinkUnhandled) {
    manager->startConnection();
    // The two ends learn of the connection separately, and peerSide is needed for sending, so both
    // are awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->connectionState() == WebSocketManager::Connected && peerSide; },
                                kWaitMs));

    peerSide->sendTextMessage(errorFrameOfBytes(kCapBytes));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !handler.calls.isEmpty(); }, kWaitMs));
    EXPECT_EQ(handler.calls, QStringList{"handleServerError"});

    // One byte more is still valid JSON of a known type, so size alone decides.
    peerSide->sendTextMessage(errorFrameOfBytes(kCapBytes + 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return peerSide->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    // The link refuses the message as too big instead of gathering it, and lets go of the socket.
    EXPECT_EQ(peerSide->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_NE(manager->connectionState(), WebSocketManager::Connected);
    EXPECT_FALSE(manager->isReadyForMessages());
    // 1009 is the number behind CloseCodeTooMuchData, seen here from the link's own side.
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Close code 1009"));
    EXPECT_EQ(handler.calls, QStringList{"handleServerError"});
}

}  // namespace InboundSizeCap
