// What one account can make the service hold: a link that never reads is dropped once its backlog
// passes the bound, links and devices per account are capped, and lists go out only when they changed.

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

}  // namespace
