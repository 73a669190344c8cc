/*
 * Runs a separate service process on its own state directory for each test and gives the test its
 * ways in: accounts from the plain HTTP control API, sign-in through the HTTPS form, and scripted
 * devices that exchange JSON messages with the service. The helpers work only after SetUp, which
 * creates the clients and the process they use. A test usually takes a token from mint or signIn,
 * links a server and a client with it, and lets grant connect the two. TearDown stops the process
 * before judging its log.
 */
#include "DevServiceFixture.h"

#include <QDir>
#include <QJsonArray>
#include <QUrl>
#include <QUrlQuery>

namespace DevServiceTest {

// Thirty-two equal bytes become 44 base64 characters. The same seed gives the same key, so a test
// can rebuild a key to compare it instead of keeping it.
QString testKey(char seed) { return QString::fromLatin1(QByteArray(32, seed).toBase64()); }

QJsonObject modeUpdate(const QString& name, const QString& mode, const QString& publicKey) {
    QJsonObject payload{{"device_name", name},
                        {"new_mode", mode},
                        {"nat_behavior", "endpoint-independent"},
                        {"nat_filtering", "address-dependent"},
                        {"all_ips", QJsonArray{QJsonObject{{"interface", "eth0"}, {"ip", "192.168.1.10"}},
                                               QJsonObject{{"interface", "wg0"}, {"ip", "10.8.0.1"}}}}};
    // Only a server announces a key, an address and an endpoint; in another mode publicKey is
    // ignored. The port goes out twice, as text and as a number.
    if (mode == QLatin1String("server")) {
        payload.insert("public_key", publicKey);
        payload.insert("address", "10.8.0.1/24");
        payload.insert("listen_port", "51820");
        payload.insert("listening_port", 51820);
        payload.insert("dns", "1.1.1.1");
        payload.insert("endpoint", "203.0.113.7:51820");
        payload.insert("punch_without_teardown", true);
    }
    return payload;
}

// The statics are made once per process, so a failed lab fails the later tests at the same
// assertion. The directory is declared before the lab, so it is destroyed after it.
void DevServiceFixture::SetUp() {
    ensureApplication();
    ASSERT_TRUE(scratch_.isValid());
    QDir(scratch_.path()).mkpath("state");
    static QTemporaryDir labDirectory;
    static LabCertificates lab(labDirectory.path());
    static QString labError;
    static const bool labMade = lab.make(labError);
    ASSERT_TRUE(labMade) << labError.toStdString();
    certificates_ = &lab;
    QString error;
    https_ = std::make_unique<HttpClient>(certificates_->clientConfiguration());
    QStringList arguments = serviceArguments();
    if (relayLearnsLoopbackSides()) arguments << "--relay-private-sources";
    service_ = std::make_unique<ServiceProcess>(scratch_.path() + "/state", arguments);
    // The token is fetched through a callback because the service starts only on the next line.
    http_.setBearerSource([service = service_.get()] { return service->controlToken(); });
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
}

void DevServiceFixture::TearDown() {
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, possibly before the
    // process object existed.
    if (!service_) return;
    service_->stop();
    // Every change must have reached the database.
    EXPECT_FALSE(service_->log().contains("Storage:")) << service_->log().toStdString();
}

// Without a lifetime the field is left out and the service chooses; -1 makes a token that has
// already expired. A failed request yields empty strings, not a test failure.
Account DevServiceFixture::mint(const QString& email, std::optional<qint64> lifetime) {
    QJsonObject body{{"email", email}};
    if (lifetime) body.insert("lifetime", *lifetime);
    const QJsonObject reply = http_.postJson(control("/control/tokens"), body).json();
    return {reply.value("token").toString(), reply.value("refreshToken").toString(), reply.value("user_id").toString(),
            reply.value("session_id").toString()};
}

// Values are percent-encoded before they enter the query, so a plus or an ampersand in a password
// reaches the service as data. The token comes from the Refresh header of a 200 answer.
QString DevServiceFixture::signIn(const QString& email, const QString& password) {
    QUrlQuery form;
    form.addQueryItem("callback_url", QString::fromLatin1(QUrl::toPercentEncoding("quillmere://auth")));
    form.addQueryItem("email", QString::fromLatin1(QUrl::toPercentEncoding(email)));
    form.addQueryItem("password", QString::fromLatin1(QUrl::toPercentEncoding(password)));
    const HttpResult result =
        https_->post(service_->httpsBase() + "/login-form", form.toString(QUrl::FullyEncoded).toLatin1(),
                     "application/x-www-form-urlencoded");
    if (result.status != 200) return {};
    return QUrlQuery(refreshTarget(result.header("Refresh"))).queryItemValue("token");
}

// Opening is not asserted here, so a caller that needs the link must check isOpen.
std::unique_ptr<ScriptedDevice> DevServiceFixture::link(const QString& deviceId, const QString& token) {
    auto device = std::make_unique<ScriptedDevice>(deviceId, token, certificates_->clientConfiguration());
    device->open(service_->httpsBase());
    return device;
}

// The peer list request follows the mode update on the same link, so its answer comes after the
// update was sent. Checks are EXPECT because ASSERT cannot be used in a function returning a
// value.
std::unique_ptr<ScriptedDevice> DevServiceFixture::linkAs(const QString& deviceId, const Account& account,
                                                          const QString& mode, const QString& publicKey) {
    auto device = link(deviceId, account.token);
    EXPECT_TRUE(device->isOpen());
    EXPECT_TRUE(device->waitFor("VPN_SERVER_LIST"));
    device->send("VPN_DEVICE_MODE_UPDATE", modeUpdate(deviceId + "-name", mode, publicKey));
    device->send("VPN_PEERLIST_REQUEST", {{"device_id", deviceId}});
    EXPECT_TRUE(device->waitFor("VPN_PEERLIST_RESPONSE"));
    return device;
}

// The request id ties the answer to the request. The client's new server list is read here too, so
// it does not stay queued for a later wait. A failed ASSERT leaves only this helper, not the
// calling test.
void DevServiceFixture::grant(ScriptedDevice& server, ScriptedDevice& client, const QString& clientKey) {
    const QString requestId = newId();
    client.send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                           {"client_device_id", client.id()},
                                           {"server_device_id", server.id()},
                                           {"client_name", "client"},
                                           {"client_public_key", clientKey}});
    ASSERT_TRUE(server.waitFor("VPN_CONNECTION_REQUEST"));
    server.send("VPN_CONNECTION_RESPONSE", {{"request_id", requestId},
                                            {"client_device_id", client.id()},
                                            {"server_device_id", server.id()},
                                            {"accepted", true},
                                            {"message", "Connection accepted"},
                                            {"server_public_key", testKey('S')},
                                            {"server_endpoint", "203.0.113.7:51820"},
                                            {"server_address", "10.8.0.1/24"},
                                            {"allowed_ips", "0.0.0.0/0"},
                                            {"dns_servers", "1.1.1.1"},
                                            {"client_public_key", clientKey},
                                            {"client_address", "10.8.0.2/32"},
                                            {"interface_name", "vpn_client_" + client.id()}});
    ASSERT_TRUE(client.waitFor("VPN_CONNECTION_RESPONSE"));
    ASSERT_TRUE(client.waitFor("VPN_SERVER_LIST"));
}

QJsonObject DevServiceFixture::deviceState(const QString& deviceId) const {
    return http_.get(control("/control/device?device_id=" + deviceId)).json();
}

}  // namespace DevServiceTest
