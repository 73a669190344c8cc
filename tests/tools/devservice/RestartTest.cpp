// SIGKILL during traffic and a new start on the same state: devices come back with the same tokens
// and find their grants, lists, names and rules as before; a client its server removed stays signed in
// and without that grant across the restart.

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QTest>

#include "DevServiceFixture.h"
#include "PostgresServer.h"

using namespace DevServiceTest;

namespace {

// Fixed ids, because the same devices have to link again after the restart.
const QString kRestartedServer = "9e9e9e9e-0000-4000-8000-000000000001";
const QString kRestartedClient = "9e9e9e9e-0000-4000-8000-000000000002";

// The same schema on SQLite (the default) and on PostgreSQL, in a cluster of the test's own.
class DevServiceRestartTest : public DevServiceFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The database is started before the base SetUp, so that serviceArguments() finds postgres_
    // set from then on. A failed assertion returns at once and leaves the base SetUp out.
    void SetUp() override {
        if (GetParam()) {
            ASSERT_TRUE(PostgresServer::installed())
                << "PostgreSQL 15 is missing: scripts/install-deps.sh installs postgresql-15";
            ensureApplication();
            // The process id in the directory name keeps test processes running side by side out
            // of each other's cluster.
            postgres_ = std::make_unique<PostgresServer>(
                QStringLiteral("%1/quillmere-pg-%2").arg(QDir::tempPath()).arg(QCoreApplication::applicationPid()));
            QString error;
            ASSERT_TRUE(postgres_->start(error)) << error.toStdString();
        }
        DevServiceFixture::SetUp();
    }
    // The reverse of SetUp: the fixture is taken down while its database still runs. On SQLite
    // postgres_ is null and the reset does nothing.
    void TearDown() override {
        DevServiceFixture::TearDown();
        postgres_.reset();
    }
    // A null postgres_ stands for the SQLite run, which passes no extra arguments.
    QStringList serviceArguments() const override {
        return postgres_ ? QStringList{"--database-url", postgres_->databaseUrl()} : QStringList{};
    }

    std::unique_ptr<PostgresServer> postgres_;
};

INSTANTIATE_TEST_SUITE_P(Storage, DevServiceRestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSql" : "Sqlite"; });

// Builds up a grant, a name and domain rules, kills the service under traffic, and compares what
// the devices and the control state show afterwards with what they showed before.
TEST_P(DevServiceRestartTest, DevicesFindEverythingAsBeforeAfterAKill) {
    // Two mints for one address: both devices belong to the same user, but each has its own tokens
    // to return with.
    const Account forServer = mint("restart@lab.test");
    const Account forClient = mint("restart@lab.test");
    auto server = linkAs(kRestartedServer, forServer, "server", testKey('S'));
    auto client = linkAs(kRestartedClient, forClient, "client");
    grant(*server, *client, testKey('C'));
    client->send("DEVICE_NAME_UPDATE_REQUEST",
                 {{"request_id", newId()}, {"device_id", kRestartedClient}, {"device_name", "Laptop"}});
    const QJsonArray rules{QJsonObject{{"domain", "example.org"}, {"is_allowed", true}, {"is_active", true}}};
    client->send("UPDATE_DOMAIN_RULES",
                 {{"device_id", kRestartedClient}, {"rules", rules}, {"allow_all_by_default", false}});
    // The rename is answered by a frame, while the rules are awaited by polling the device state.
    // Both must have arrived before the snapshots below, or a later comparison would hold a
    // half-updated state against a complete one.
    ASSERT_TRUE(client->waitFor("DEVICE_NAME_UPDATE_RESPONSE"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return deviceState(kRestartedClient).contains("domain_rules"); }, 3000));
    const QJsonObject serverBefore = deviceState(kRestartedServer);
    const QJsonObject clientBefore = deviceState(kRestartedClient);

    // Traffic on both links up to the kill.
    for (int i = 0; i < 50; ++i) {
        server->send("VPN_PEERLIST_REQUEST", {{"device_id", kRestartedServer}});
        client->send("VPN_PEERLIST_REQUEST", {{"device_id", kRestartedClient}});
    }
    service_->kill();
    // Waiting for both old links to close makes sure the kill has reached the devices before the
    // service starts again.
    ASSERT_TRUE(server->waitClosed());
    ASSERT_TRUE(client->waitClosed());
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();

    // No new mint here: the tokens issued before the kill must be accepted by the new process.
    auto serverAgain = link(kRestartedServer, forServer.token);
    auto clientAgain = link(kRestartedClient, forClient.token);
    ASSERT_TRUE(serverAgain->isOpen()) << serverAgain->closeCode();
    ASSERT_TRUE(clientAgain->isOpen()) << clientAgain->closeCode();
    // A server coming back gets its list once; the others hear that it is online again.
    QTest::qWait(200);
    int serverLists = 0;
    // Adds 1 for each matching frame. frames() only looks at the queue, and the wait before it
    // gives a wrongly repeated list time to arrive, so the count can catch a second one.
    for (const Frame& frame : serverAgain->frames()) serverLists += frame.type == QLatin1String("VPN_SERVER_LIST");
    EXPECT_EQ(serverLists, 1);
    auto list = clientAgain->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->payload.toArray().size(), 1);
    // The grant is seen from the client's side here; the peer list further down shows it from the
    // server's side.
    EXPECT_EQ(list->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(true));
    EXPECT_EQ(list->payload.toArray().first().toObject().value("name"), QJsonValue(kRestartedServer + "-name"));

    // The returning server announces its mode and key again, as a device does after linking, and
    // only then asks for its peers.
    serverAgain->send("VPN_DEVICE_MODE_UPDATE", modeUpdate(kRestartedServer + "-name", "server", testKey('S')));
    serverAgain->send("VPN_PEERLIST_REQUEST", {{"device_id", kRestartedServer}});
    auto peers = serverAgain->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(peers);
    // The whole array is compared, so an additional peer or field fails as well. "Laptop" proves
    // that the rename was kept, key 'C' that the grant kept the client's key.
    EXPECT_EQ(
        peers->payload.toObject().value("peers"),
        QJsonValue(QJsonArray{QJsonObject{
            {"device_id", kRestartedClient}, {"name", "Laptop"}, {"public_key", testKey('C')}, {"is_server", false}}}));
    clientAgain->send("VPN_PEERLIST_REQUEST", {{"device_id", kRestartedClient}});
    auto servers = clientAgain->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->payload.toObject().value("peers").toArray().first().toObject().value("public_key"),
              QJsonValue(testKey('S')));

    // Single fields are compared rather than whole states.
    QJsonObject serverAfter = deviceState(kRestartedServer);
    QJsonObject clientAfter = deviceState(kRestartedClient);
    EXPECT_EQ(clientAfter.value("domain_rules"), clientBefore.value("domain_rules"));
    EXPECT_EQ(clientAfter.value("grants"), clientBefore.value("grants"));
    EXPECT_EQ(serverAfter.value("grants"), serverBefore.value("grants"));
    EXPECT_EQ(clientAfter.value("name"), QJsonValue("Laptop"));

    // The refresh token of before still renews.
    const HttpResult renewed =
        https_->postJson(service_->httpsBase() + "/auth/refresh", {{"refresh_token", forClient.refreshToken}});
    EXPECT_EQ(renewed.status, 200);
}

// PostgreSQL keeps no NUL character in text: a name holding one is refused rather than answered as stored, so what
// the service shows before a kill is what it finds after it.
TEST_P(DevServiceRestartTest, TextTheDatabaseCannotKeepIsRefusedAndNothingIsLostAtARestart) {
    const Account account = mint("nul@lab.test");
    auto server = linkAs(kRestartedServer, account, "server", testKey('S'));
    // QString carries its length, so the NUL sits in the middle of the name instead of ending it.
    const QString name = QStringLiteral("Office") + QChar(0) + QStringLiteral("PC");
    // Key 'T' differs from the linked 'S', so the state read below tells whether any part of the
    // refused update was taken over.
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate(name, "server", testKey('T')));
    server->send("DEVICE_NAME_UPDATE_REQUEST",
                 {{"request_id", newId()}, {"device_id", kRestartedServer}, {"device_name", name}});
    // Each waitFor takes its frame out of the queue, so two calls demand two errors, one for the
    // mode update and one for the rename.
    EXPECT_TRUE(server->waitFor("ERROR"));
    EXPECT_TRUE(server->waitFor("ERROR"));
    EXPECT_TRUE(server->quietFor("DEVICE_NAME_UPDATE_RESPONSE", 200));
    QJsonObject before = deviceState(kRestartedServer);
    // Still the first key: the update was refused as a whole, not stored without its name.
    ASSERT_EQ(before.value("announcement").toObject().value("public_key"), QJsonValue(testKey('S')));

    service_->kill();
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    QJsonObject after = deviceState(kRestartedServer);
    // The device was linked before the kill and does not link again here, so its online flag may
    // rightly differ. All other fields must be equal.
    before.remove("online");
    after.remove("online");
    EXPECT_EQ(after, before);
}

// A report's notes are the person's text as sent; a NUL in them must not cost the report its record.
TEST_P(DevServiceRestartTest, AReportWhoseNotesHoldANulIsKeptAcrossARestart) {
    const Account account = mint("notes@lab.test");
    const QByteArray boundary = "report-boundary";
    // One form-data part. The extra text continues the Content-Disposition line, which lets the
    // file part add its filename and then a Content-Type line of its own.
    const auto part = [&](const QByteArray& name, const QByteArray& value, const QByteArray& extra = {}) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" +
               value + "\r\n";
    };
    // The notes are given with their length, 8 + 1 + 8 = 17 bytes; without it the QByteArray would
    // end at the NUL and the test would send "line one" only.
    const QByteArray body = part("trigger_type", "user_report") + part("app_version", "1.0") +
                            part("notes", QByteArray("line one\0line two", 17)) +
                            part("file", "PK\x05\x06 zip", "; filename=\"logs.zip\"\r\nContent-Type: application/zip") +
                            "--" + boundary + "--\r\n";
    const HttpResult stored =
        https_->post(service_->httpsBase() + "/api/log-report", body, "multipart/form-data; boundary=" + boundary,
                     {{"Cookie", "auth_token=" + account.token.toLatin1()}});
    ASSERT_EQ(stored.status, 201) << stored.body.toStdString();

    service_->kill();
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    const QJsonArray reports = http_.get(control("/control/reports")).json().value("reports").toArray();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().toObject().value("id"), stored.json().value("id"));
    // The record comes back without the NUL but with the text on both sides of it, 16 characters.
    EXPECT_EQ(reports.first().toObject().value("notes"), QJsonValue("line oneline two"));
}

// The opposite of the first test: here the removal has to last, while the client's session must
// not suffer from it.
TEST_P(DevServiceRestartTest, ARemovedClientStaysSignedInAndWithoutItsGrantAfterARestart) {
    const Account forServer = mint("removal@lab.test");
    const Account forClient = mint("removal@lab.test");
    auto server = linkAs(kRestartedServer, forServer, "server", testKey('S'));
    auto client = linkAs(kRestartedClient, forClient, "client");
    grant(*server, *client, testKey('C'));
    server->send(
        "VPN_REMOVE_PEER",
        {{"request_id", newId()}, {"server_device_id", kRestartedServer}, {"client_device_id", kRestartedClient}});
    // The answer is awaited before the kill, so the test is about a removal the service has
    // confirmed and not one still on its way.
    const auto removed = server->waitFor("VPN_REMOVE_PEER_RESPONSE");
    ASSERT_TRUE(removed);
    ASSERT_TRUE(removed->payload.toObject().value("success").toBool());

    service_->kill();
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    // Losing the grant does not end the sign-in: the client's refresh token still renews.
    EXPECT_EQ(
        https_->postJson(service_->httpsBase() + "/auth/refresh", {{"refresh_token", forClient.refreshToken}}).status,
        200);
    auto serverAgain = link(kRestartedServer, forServer.token);
    auto clientAgain = link(kRestartedClient, forClient.token);
    ASSERT_TRUE(serverAgain->isOpen()) << serverAgain->closeCode();
    ASSERT_TRUE(clientAgain->isOpen()) << clientAgain->closeCode();
    const auto list = clientAgain->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(list);
    // The server is still listed, being a device of the same user, but no longer as one this
    // client may use.
    EXPECT_EQ(list->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(false));
    clientAgain->send("NAT_TRAVERSAL_REQUEST", {{"request_id", newId()},
                                                {"client_device_id", kRestartedClient},
                                                {"server_device_id", kRestartedServer},
                                                {"external_ip", "198.51.100.4"},
                                                {"external_port", 40123}});
    const auto natRefused = clientAgain->waitFor("NAT_TRAVERSAL_RESPONSE");
    ASSERT_TRUE(natRefused);
    EXPECT_EQ(natRefused->payload.toObject().value("success"), QJsonValue(false));
    // The refusal came from the service itself: the server never hears of the request.
    EXPECT_TRUE(serverAgain->quietFor("NAT_TRAVERSAL_REQUEST", 300));
}

}  // namespace
