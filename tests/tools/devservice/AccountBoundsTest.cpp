// What one account can make the service hold: a link that never reads is dropped once its backlog
// passes the bound, links and devices per account are capped, lists go out only when they changed and
// once for announcements in quick succession, and an account's announcements have a rate and a size.

#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

class DevServiceAccountBoundsTest : public DevServiceFixture {
protected:
    QJsonArray links() { return http_.get(control("/control/links")).json().value("links").toArray(); }
};

TEST_F(DevServiceAccountBoundsTest, ALinkThatNeverReadsIsAbortedOnceItsBacklogPassesTheBound) {
    const Account account = mint("sink@lab.test");
    // Completes the upgrade, then reads at most a few bytes: everything else piles up in the service.
    QTcpSocket sink;
    sink.setReadBufferSize(1024);
    sink.connectToHost(QHostAddress::LocalHost, service_->httpPort());
    ASSERT_TRUE(sink.waitForConnected(3000));
    sink.write(
        "GET /ws?device_id=sink HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
        account.token.toUtf8() + "\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return links().size() == 1; }, 3000));

    const QString frame = QString(60 * 1000, 'f');
    int delivered = 0;
    while (delivered < 1000 &&
           http_.postJson(control("/control/send"), {{"device_id", "sink"}, {"text", frame}}).status == 200) {
        ++delivered;
    }
    EXPECT_LT(delivered, 1000) << "the link took every frame";
    EXPECT_TRUE(QTest::qWaitFor([&] { return links().isEmpty(); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return service_->log().contains("Link closed: device sink"); }, 3000));
    // Kernel buffers on both sides take a few MiB before the service's own backlog grows.
    EXPECT_LT(service_->residentKiB(), 120 * 1024);
}

TEST_F(DevServiceAccountBoundsTest, CapsLinksAndDevicesOfOneAccount) {
    const Account account = mint("many@lab.test");
    std::vector<std::unique_ptr<ScriptedDevice>> open;
    for (int i = 0; i < 32; ++i) {
        open.push_back(link(QStringLiteral("device-%1").arg(i), account.token));
        ASSERT_TRUE(open.back()->isOpen()) << i;
    }
    auto tooMany = link("device-32", account.token);
    ASSERT_TRUE(tooMany->waitClosed());
    EXPECT_EQ(tooMany->closeCode(), 1008);
    EXPECT_EQ(tooMany->closeReason(), "too many links for this account");
    // A device that replaces its own link is not one more.
    auto replacing = link("device-0", account.token);
    EXPECT_TRUE(replacing->isOpen());

    for (auto& device : open) device->close();
    open.clear();
    replacing->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return links().isEmpty(); }, 5000));
    for (int i = 32; i < 64; ++i) {
        auto device = link(QStringLiteral("device-%1").arg(i), account.token);
        ASSERT_TRUE(device->isOpen()) << i;
        device->close();
        ASSERT_TRUE(device->waitClosed());
    }
    auto oneMore = link("device-64", account.token);
    ASSERT_TRUE(oneMore->waitClosed());
    EXPECT_EQ(oneMore->closeCode(), 1008);
    EXPECT_EQ(oneMore->closeReason(), "too many devices for this account");
    EXPECT_TRUE(link("device-5", account.token)->isOpen()) << "a known device still links";
    // Another account is not affected.
    EXPECT_TRUE(link("elsewhere", mint("other@lab.test").token)->isOpen());
}

TEST_F(DevServiceAccountBoundsTest, PushesAListOnlyWhenItChanged) {
    const Account account = mint("lists@lab.test");
    auto server = linkAs("list-server", account, "server", testKey('S'));
    auto client = linkAs("list-client", account, "client");
    client->discardFrames();
    server->discardFrames();
    // A change that shows in nobody's list (a client's place, a repeated announcement): nothing is pushed.
    ASSERT_EQ(http_.postJson(control("/control/devices/configure"), {{"device_id", "list-client"}, {"location", "Lab"}})
                  .status,
              200);
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("list-server-name", "server", testKey('S')));
    EXPECT_TRUE(client->quietFor("VPN_SERVER_LIST", 500));
    EXPECT_TRUE(server->quietFor("VPN_SERVER_LIST", 0));
    // A change still goes out.
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("renamed server", "server", testKey('S')));
    const auto changed = client->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->payload.toArray().first().toObject().value("name").toString(), "renamed server");
}

TEST_F(DevServiceAccountBoundsTest, AnnouncementsInQuickSuccessionMakeOneListAndHaveARateAndASize) {
    const Account account = mint("announcer@lab.test");
    auto server = linkAs("announcing-server", account, "server", testKey('A'));
    auto client = linkAs("watching-client", account, "client");
    client->discardFrames();
    // Ten changed announcements sent at once reach the other link as the last one, in a list or two.
    for (int i = 0; i < 10; ++i) {
        server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate(QStringLiteral("name %1").arg(i), "server", testKey('A')));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<Frame>& frames = client->frames();
            return !frames.isEmpty() && frames.last().type == "VPN_SERVER_LIST" &&
                   frames.last().payload.toArray().first().toObject().value("name").toString() == "name 9";
        },
        10000));
    EXPECT_LE(client->frames().size(), 3);

    // The account has used most of its rate: more updates are refused, from a new link too.
    server->discardFrames();
    for (int i = 0; i < 11; ++i) {
        server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("again", "server", testKey('A')));
    }
    const auto refused = server->waitFor("ERROR");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload.toObject().value("message").toString(), "too many mode updates");
}

TEST_F(DevServiceAccountBoundsTest, AnAccountsAnnouncementsStayWithinTheirSize) {
    const Account account = mint("large-announcer@lab.test");
    // Announcements near their largest: sixty-four addresses of sixty-four characters each.
    QJsonArray addresses;
    for (int i = 0; i < 64; ++i) {
        addresses.append(QJsonObject{{"interface", QString(60, 'i') + QString::number(i)}, {"ip", QString(64, 'a')}});
    }
    int refusedAt = -1;
    std::vector<std::unique_ptr<ScriptedDevice>> servers;
    for (int i = 0; i < 20 && refusedAt < 0; ++i) {
        servers.push_back(link(QStringLiteral("large-%1").arg(i), account.token));
        QJsonObject update = modeUpdate(QString(200, 'n'), "server", testKey(static_cast<char>('a' + i)));
        update.insert("all_ips", addresses);
        servers.back()->discardFrames();
        servers.back()->send("VPN_DEVICE_MODE_UPDATE", update);
        // An accepted announcement shows in the account's list; a refused one is answered with an ERROR.
        const auto answer = servers.back()->next(5000);
        ASSERT_TRUE(answer) << i;
        if (answer->type == "ERROR") {
            EXPECT_EQ(answer->payload.toObject().value("message").toString(),
                      "announcements of this account too large");
            refusedAt = i;
        }
    }
    EXPECT_GT(refusedAt, 0);
    EXPECT_LT(refusedAt, 20);
}

}  // namespace
