// The life of a link: newest link of a device wins, idle links end while answering ones stay, links
// close with 4401 at their token's expiry when switched on, unanswered and offline requests are
// refused, and a device with a configured position hears it after the server list.

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

// Both limits go to the service on its command line and also scale the waits below: kIdleMs * 4
// gives a silent link 6000 ms to vanish and kPendingMs * 6 gives a refusal 3600 ms to arrive.
// Changing a value here moves the deadline with it.
constexpr int kIdleMs = 1500;
constexpr int kPendingMs = 600;

class DevServiceLinkLifecycleTest : public DevServiceFixture {
protected:
    // These switches apply to each test of this fixture. With closing at expiry on, a token that a
    // test does not want to see expire has to outlive that test.
    QStringList serviceArguments() const override {
        return {"--link-idle-ms", QString::number(kIdleMs), "--pending-request-ms", QString::number(kPendingMs),
                "--close-at-expiry"};
    }
    // Asks the control API afresh on each call, so it can be polled. A reply without a "links"
    // array reads as an empty one, which fails the exact counts below instead of passing
    // unnoticed.
    QJsonArray links() { return http_.get(control("/control/links")).json().value("links").toArray(); }
};

TEST_F(DevServiceLinkLifecycleTest, TheNewestLinkOfADeviceWins) {
    const Account account = mint("twice@lab.test");
    auto older = link("same-device", account.token);
    auto newer = link("same-device", account.token);
    ASSERT_TRUE(older->waitClosed());
    // The code and reason set a replacement apart from a link closed over its token, which ends
    // with 4401.
    EXPECT_EQ(older->closeCode(), 1000);
    EXPECT_EQ(older->closeReason(), "replaced");
    EXPECT_TRUE(newer->isOpen());
    // Catches both mistakes a replacement could make: 2 would mean the older link is still listed,
    // 0 that its closing took the newer entry with it.
    ASSERT_EQ(links().size(), 1);
}

TEST_F(DevServiceLinkLifecycleTest, TheDevelopmentPortCarriesTheSameLinkInClear) {
    const Account account = mint("development@lab.test");
    ScriptedDevice device("dev-backend", account.token, {});
    ASSERT_TRUE(device.open(QStringLiteral("http://127.0.0.1:%1").arg(service_->httpPort())));
    EXPECT_TRUE(device.waitFor("VPN_SERVER_LIST"));
    ScriptedDevice refused("dev-backend-2", "garbage", {});
    // The result of open() is left unchecked because the refusal arrives as a WebSocket close
    // code, which can only follow a completed upgrade. The close is what the test waits for.
    refused.open(QStringLiteral("http://127.0.0.1:%1").arg(service_->httpPort()));
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.closeCode(), 4401);
}

TEST_F(DevServiceLinkLifecycleTest, EndsSilentLinksAndKeepsAnsweringOnes) {
    const Account account = mint("idle@lab.test");
    auto answering = link("answering", account.token);  // Qt answers the service's pings
    // A peer that completes the upgrade and then never reads or answers anything.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, service_->httpPort());
    ASSERT_TRUE(silent.waitForConnected(3000));
    // The upgrade is written by hand because a WebSocket client class would answer pings by
    // itself. The key can be fixed, since the test never looks at the reply and so never checks
    // Sec-WebSocket-Accept.
    silent.write(
        "GET /ws?device_id=silent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
        account.token.toUtf8() + "\r\n\r\n");
    // Both links must be seen first. Without this step the wait for one link could succeed at
    // once, before the silent peer was even registered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return links().size() == 2; }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return links().size() == 1; }, kIdleMs * 4));
    EXPECT_EQ(links().first().toObject().value("device_id").toString(), "answering");
    // The silent peer's socket is released too, not only taken out of routing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service_->log().contains("Link closed: device silent"); }, 5000));
    // This link was opened before the silent one, so it would have reached the idle limit first if
    // its answers did not count.
    EXPECT_TRUE(answering->isOpen());
}

TEST_F(DevServiceLinkLifecycleTest, ClosesWith4401WhenTheTokenExpires) {
    auto expiring = link("expiring", mint("expiry@lab.test", 3).token);
    // A token refused at connect also ends in 4401, so the link is required to be open before its
    // expiry is awaited.
    ASSERT_TRUE(expiring->isOpen());
    ASSERT_TRUE(expiring->waitClosed(5000));
    EXPECT_EQ(expiring->closeCode(), 4401);
}

TEST_F(DevServiceLinkLifecycleTest, EndingASessionClosesItsLinksAndTheirTokensStayOut) {
    struct Case {
        const char* name;
        // Each way of ending a session uses one of the two arguments: the control calls pick the
        // session by its id, the browser sign-out by its cookie. Their HTTP results are not
        // checked; the device's close shows whether they worked.
        std::function<void(const Account&, const QByteArray& browserCookie)> end;
    };
    const std::vector<Case> cases = {
        {"revoked by the control API",
         [this](const Account& a, const QByteArray&) {
             http_.postJson(control("/control/sessions/revoke"), {{"session_id", a.sessionId}});
         }},
        {"access tokens expired by the control API",
         [this](const Account& a, const QByteArray&) {
             http_.postJson(control("/control/tokens/expire"), {{"session_id", a.sessionId}});
         }},
        {"sign-out in the browser that signed in",
         [this](const Account&, const QByteArray& cookie) {
             https_->post(service_->httpsBase() + "/logout", {}, "application/x-www-form-urlencoded",
                          {{"Cookie", cookie}, {"Origin", service_->httpsBase().toLatin1()}});
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case an account of its own, ended-1 to ended-3, so a session ended by one
        // case cannot affect the next.
        const QString email = QStringLiteral("ended-%1@lab.test").arg(++index);
        // Signs in through the form instead of mint(), because the sign-out case needs the cookie
        // a browser would hold.
        const HttpResult signedIn = https_->post(
            service_->httpsBase() + "/login-form",
            "callback_url=quillmere%3A%2F%2Fauth&email=" + email.toLatin1() + "&password=long+enough+password",
            "application/x-www-form-urlencoded");
        ASSERT_EQ(signedIn.status, 200);
        // The page answers 200 and carries the callback address in its Refresh header; the token
        // is a query parameter of that address.
        const QUrlQuery callback(refreshTarget(signedIn.header("Refresh")));
        const QString token = callback.queryItemValue("token");
        // Keeps only the name=value pair before the first semicolon, as a Cookie header carries no
        // attributes.
        const QByteArray cookie = signedIn.header("Set-Cookie").split(';').first();
        // The session id is read from the token's second dot-separated part, base64url-encoded
        // JSON. A token that does not parse gives an empty id.
        const QString sessionId = QJsonDocument::fromJson(QByteArray::fromBase64(token.section('.', 1, 1).toLatin1(),
                                                                                 QByteArray::Base64UrlEncoding))
                                      .object()
                                      .value("sid")
                                      .toString();
        auto device = link(newId(), token);
        ASSERT_TRUE(device->isOpen());
        c.end(Account{token, {}, {}, sessionId}, cookie);
        EXPECT_TRUE(device->waitClosed());
        EXPECT_EQ(device->closeCode(), 4401);
        // The same device and token again: a second 4401 shows that the token itself is refused,
        // not merely that the old link was dropped.
        auto again = link(device->id(), token);
        ASSERT_TRUE(again->waitClosed());
        EXPECT_EQ(again->closeCode(), 4401);
    }
}

TEST_F(DevServiceLinkLifecycleTest, RefusesRequestsNoServerAnswers) {
    const Account account = mint("pending@lab.test");
    // Linked but never made to answer, so the first case has to run into the pending limit.
    auto server = linkAs("quiet-server", account, "server", testKey('S'));
    auto client = linkAs("asking-client", account, "client");
    struct Case {
        const char* name;
        QString serverId;
        QString message;
    };
    const std::vector<Case> cases = {
        {"server that never answers", "quiet-server", "Server did not respond"},
        {"device that is not a server", "asking-client-2", "Server is offline"},
        {"unknown device", "nobody", "Server is offline"},
    };
    linkAs("asking-client-2", account, "client");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each request keeps a refusal from an earlier case from matching this one.
        const QString requestId = newId();
        client->send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                                {"client_device_id", "asking-client"},
                                                {"server_device_id", c.serverId},
                                                {"client_name", "c"},
                                                {"client_public_key", testKey('C')}});
        const auto refusal = client->waitFor("VPN_CONNECTION_RESPONSE", kPendingMs * 6);
        ASSERT_TRUE(refusal);
        // Compares the whole payload, so a missing or additional field fails as well as a wrong
        // value.
        EXPECT_EQ(refusal->payload.toObject(), (QJsonObject{{"request_id", requestId},
                                                            {"client_device_id", "asking-client"},
                                                            {"server_device_id", c.serverId},
                                                            {"accepted", false},
                                                            {"message", c.message}}));
    }
    // An offline server: the same refusal at once.
    server->close();
    ASSERT_TRUE(server->waitClosed());
    ASSERT_TRUE(client->waitFor("VPN_SERVER_LIST"));
    client->send("VPN_CONNECTION_REQUEST", {{"request_id", newId()},
                                            {"client_device_id", "asking-client"},
                                            {"server_device_id", "quiet-server"},
                                            {"client_name", "c"},
                                            {"client_public_key", testKey('C')}});
    const auto offline = client->waitFor("VPN_CONNECTION_RESPONSE", 1000);
    ASSERT_TRUE(offline);
    // The message tells the two paths apart: a request that had waited out the pending limit would
    // say "Server did not respond", as in the first case above.
    EXPECT_EQ(offline->payload.toObject().value("message").toString(), "Server is offline");
}

TEST_F(DevServiceLinkLifecycleTest, SendsAConfiguredPositionAfterTheServerList) {
    const Account account = mint("geo@lab.test");
    // This first link is closed before the position is set, so the update checked below has to
    // reach the device on its second link.
    link("placed", account.token)->close();
    ASSERT_EQ(http_
                  .postJson(control("/control/devices/configure"),
                            {{"device_id", "placed"}, {"location", "Lab"}, {"latitude", 48.2}, {"longitude", 16.37}})
                  .status,
              200);
    auto placed = link("placed", account.token);
    // Takes messages as they arrive instead of waiting by type, because their order is what is
    // tested.
    const auto first = placed->next();
    const auto second = placed->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, "VPN_SERVER_LIST");
    EXPECT_EQ(second->type, "CLIENT_GEOLOCATION_UPDATE");
    EXPECT_EQ(second->payload.toObject(),
              (QJsonObject{{"device_id", "placed"}, {"location", "Lab"}, {"latitude", 48.2}, {"longitude", 16.37}}));
}

class DevServiceSessionEndTest : public DevServiceFixture {
protected:
    // Runs without --close-at-expiry, so the close below has to come from the end of the session
    // and not from that switch.
    QStringList serviceArguments() const override { return {"--refresh-seconds", "3"}; }
};

TEST_F(DevServiceSessionEndTest, ALinkClosesWhenItsSessionExpires) {
    const Account account = mint("short-session@lab.test");
    auto device = link(newId(), account.token);
    ASSERT_TRUE(device->isOpen());
    // Allows twice the 3 seconds configured above.
    ASSERT_TRUE(device->waitClosed(6000));
    EXPECT_EQ(device->closeCode(), 4401);
    auto again = link(device->id(), account.token);
    ASSERT_TRUE(again->waitClosed());
    EXPECT_EQ(again->closeCode(), 4401);
    // The refresh token is refused too, here with an HTTP status instead of a close code, so the
    // ended session cannot be renewed.
    EXPECT_EQ(
        https_->postJson(service_->httpsBase() + "/auth/refresh", {{"refresh_token", account.refreshToken}}).status,
        401);
}

}  // namespace
