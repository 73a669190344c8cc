// Every check the service makes on its links, as a table: the refusal the contract names, nothing
// forwarded, and the link and the service going on.

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

const QString kServer = "11111111-1111-4111-8111-111111111111";
const QString kClient = "22222222-2222-4222-8222-222222222222";
const QString kStranger = "33333333-3333-4333-8333-333333333333";  // a client of the user without a grant
const QString kOther = "44444444-4444-4444-8444-444444444444";     // a server of another user

// Builds the same envelope as ScriptedDevice::send, but as text, so that well-formed frames and
// deliberately broken ones fit in one table and go out through sendText.
QString frameText(const QString& type, const QJsonObject& payload) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", type}, {"payload", payload}}).toJson(QJsonDocument::Compact));
}

class DevServiceChecksTest : public DevServiceFixture {
protected:
    // Links four devices of two users and makes one grant, between kServer and kClient. The tests
    // rely on exactly this: kStranger shares the user but has no grant, kOther belongs to someone
    // else.
    void SetUp() override {
        DevServiceFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the code would go on to mint accounts on a fixture that is not ready.
        if (HasFatalFailure()) return;
        const Account owner = mint("owner@lab.test");
        const Account other = mint("other@lab.test");
        server_ = linkAs(kServer, owner, "server", testKey('S'));
        client_ = linkAs(kClient, owner, "client");
        stranger_ = linkAs(kStranger, owner, "client");
        other_ = linkAs(kOther, other, "server", testKey('O'));
        grant(*server_, *client_, testKey('C'));
        ownerToken_ = owner.token;
    }

    // Any id that is not one of the first three ends at other_, so a mistyped id in a table row
    // would silently pick that device.
    ScriptedDevice& device(const QString& id) {
        if (id == kServer) return *server_;
        if (id == kClient) return *client_;
        if (id == kStranger) return *stranger_;
        return *other_;
    }
    void discardAll() {
        for (ScriptedDevice* d : {server_.get(), client_.get(), stranger_.get(), other_.get()}) d->discardFrames();
    }

    std::unique_ptr<ScriptedDevice> server_, client_, stranger_, other_;
    QString ownerToken_;
};

// A row names the sender, the exact text it sends, the refusal it must get back and one device
// that must stay without any frame.
struct FrameCase {
    const char* name;
    QString sender;
    QString text;
    QString answerType;  // "ERROR" or the message's own refusal
    QString answerText;  // "message" of an ERROR, "error" or "message" of a refusal
    QString untouched;   // a device that must receive nothing
};

TEST_F(DevServiceChecksTest, RefusesEveryFrameTheContractForbids) {
    // One fixed request id for the table, so that the loop can tell from the text of a frame
    // whether an id has to come back with the error.
    const QString rid = "0b6f1c9e-6a55-4c47-9d1e-2a0f5f8f9e01";
    // Despite its name this pairs kStranger with kServer, between which no grant exists. The row
    // using it therefore expects a refusal.
    const QJsonObject grantedNat{{"request_id", rid},           {"client_device_id", kStranger},
                                 {"server_device_id", kServer}, {"external_port", 40000},
                                 {"listening_port", 51820},     {"external_ip", "198.51.100.9"}};
    // The expected answer depends on the message: some requests are refused in their own response
    // type, the rest with a general ERROR. A connection request to another user's server reads
    // "Server is offline" although that server is linked. In the row with the lone surrogate the
    // escape is written by hand in a raw string, and its request id is "r1", so the check for the
    // fixed id does not apply to it. The padding of the last row is 100 * 1024 = 102400
    // characters, too large for a frame but not enough to lose the link.
    const std::vector<FrameCase> cases = {
        {"connection request to another user's device", kClient,
         frameText("VPN_CONNECTION_REQUEST", {{"request_id", rid},
                                              {"client_device_id", kClient},
                                              {"server_device_id", kOther},
                                              {"client_name", "c"},
                                              {"client_public_key", testKey('C')}}),
         "VPN_CONNECTION_RESPONSE", "Server is offline", kOther},
        {"connection request whose client id is not the sender", kClient,
         frameText("VPN_CONNECTION_REQUEST", {{"request_id", rid},
                                              {"client_device_id", kStranger},
                                              {"server_device_id", kServer},
                                              {"client_name", "c"},
                                              {"client_public_key", testKey('C')}}),
         "ERROR", "device id does not match this link", kServer},
        {"connection request with a key that is not 32 bytes", kClient,
         frameText("VPN_CONNECTION_REQUEST", {{"request_id", rid},
                                              {"client_device_id", kClient},
                                              {"server_device_id", kServer},
                                              {"client_name", "c"},
                                              {"client_public_key", "c2hvcnQ="}}),
         "ERROR", "invalid public key", kServer},
        {"peer list asked for another device", kClient, frameText("VPN_PEERLIST_REQUEST", {{"device_id", kServer}}),
         "ERROR", "device id does not match this link", kServer},
        {"connection response without a pending request", kServer,
         frameText("VPN_CONNECTION_RESPONSE", {{"request_id", rid},
                                               {"client_device_id", kClient},
                                               {"server_device_id", kServer},
                                               {"accepted", true},
                                               {"client_public_key", testKey('C')},
                                               {"client_address", "10.8.0.9/32"}}),
         "ERROR", "no pending connection request", kClient},
        {"connection response in the name of another server", kClient,
         frameText(
             "VPN_CONNECTION_RESPONSE",
             {{"request_id", rid}, {"client_device_id", kStranger}, {"server_device_id", kServer}, {"accepted", true}}),
         "ERROR", "device id does not match this link", kStranger},
        {"NAT traversal without a grant", kStranger, frameText("NAT_TRAVERSAL_REQUEST", grantedNat),
         "NAT_TRAVERSAL_RESPONSE", "Server offline", kServer},
        {"NAT traversal towards another user's device", kClient,
         frameText("NAT_TRAVERSAL_REQUEST", {{"request_id", rid},
                                             {"client_device_id", kClient},
                                             {"server_device_id", kOther},
                                             {"external_port", 40000},
                                             {"listening_port", 51820},
                                             {"external_ip", "198.51.100.9"}}),
         "ERROR", "target device does not belong to this account", kOther},
        {"NAT traversal answer without a grant", kServer,
         frameText("NAT_TRAVERSAL_RESPONSE", {{"request_id", rid},
                                              {"client_device_id", kStranger},
                                              {"server_device_id", kServer},
                                              {"success", true},
                                              {"server_external_ip", "203.0.113.7"},
                                              {"server_external_port", 51820}}),
         "ERROR", "no connection between these devices", kStranger},
        {"relay without a grant", kStranger,
         frameText("VPN_PROXY_REQUEST",
                   {{"request_id", rid}, {"client_device_id", kStranger}, {"server_device_id", kServer}}),
         "ERROR", "Relay unavailable: server offline", kServer},
        {"relay in the name of another client", kStranger,
         frameText("VPN_PROXY_REQUEST",
                   {{"request_id", rid}, {"client_device_id", kClient}, {"server_device_id", kServer}}),
         "ERROR", "device id does not match this link", kServer},
        {"peer removal in the name of another server", kStranger,
         frameText("VPN_REMOVE_PEER",
                   {{"request_id", rid}, {"server_device_id", kServer}, {"client_device_id", kClient}}),
         "ERROR", "device id does not match this link", kServer},
        {"peer removal by the client of the pair", kClient,
         frameText("VPN_REMOVE_PEER",
                   {{"request_id", rid}, {"server_device_id", kClient}, {"client_device_id", kServer}}),
         "VPN_REMOVE_PEER_RESPONSE", "Only the server can remove this device", kServer},
        {"peer removal of another user's device", kServer,
         frameText("VPN_REMOVE_PEER",
                   {{"request_id", rid}, {"server_device_id", kServer}, {"client_device_id", kOther}}),
         "ERROR", "target device does not belong to this account", kOther},
        {"rename of another device", kClient,
         frameText("DEVICE_NAME_UPDATE_REQUEST", {{"request_id", rid}, {"device_id", kServer}, {"device_name", "x"}}),
         "ERROR", "device id does not match this link", kServer},
        {"domain rules of another device", kClient,
         frameText("UPDATE_DOMAIN_RULES",
                   {{"device_id", kStranger}, {"rules", QJsonArray{}}, {"allow_all_by_default", true}}),
         "ERROR", "device id does not match this link", kStranger},
        {"domain rules with a rule of the wrong shape", kClient,
         frameText("UPDATE_DOMAIN_RULES",
                   {{"device_id", kClient}, {"rules", QJsonArray{"example.org"}}, {"allow_all_by_default", true}}),
         "ERROR", "payload is not valid", kServer},
        {"mode update with a key that is not Base64 of 32 bytes", kServer,
         frameText("VPN_DEVICE_MODE_UPDATE", modeUpdate("Server", "server", "not a key")), "ERROR",
         "invalid public key", kClient},
        {"mode update with more addresses than a host has", kServer,
         frameText("VPN_DEVICE_MODE_UPDATE",
                   [] {
                       QJsonObject update = modeUpdate("Server", "server", testKey('S'));
                       QJsonArray addresses;
                       // 65 entries, each of them short and well formed, so that their number is
                       // the only thing wrong with the update.
                       for (int i = 0; i < 65; ++i) {
                           addresses.append(QJsonObject{{"interface", "eth0"}, {"ip", "10.0.0.1"}});
                       }
                       update.insert("all_ips", addresses);
                       return update;
                   }()),
         "ERROR", "payload is not valid", kClient},
        {"mode update with a long address text", kServer,
         frameText(
             "VPN_DEVICE_MODE_UPDATE",
             [] {
                 QJsonObject update = modeUpdate("Server", "server", testKey('S'));
                 // A single entry this time, with an address text of 65 characters: the length is
                 // at fault and not the count.
                 update.insert("all_ips", QJsonArray{QJsonObject{{"interface", "eth0"}, {"ip", QString(65, '1')}}});
                 return update;
             }()),
         "ERROR", "payload is not valid", kClient},
        {"mode update with a long announced text", kServer,
         frameText("VPN_DEVICE_MODE_UPDATE",
                   [] {
                       QJsonObject update = modeUpdate("Server", "server", testKey('S'));
                       // The key is a valid field and the value a plain string; only its 257
                       // characters are too many.
                       update.insert("nat_behavior", QString(257, 'n'));
                       return update;
                   }()),
         "ERROR", "payload is not valid", kClient},
        {"mode update with a nested object", kServer,
         frameText("VPN_DEVICE_MODE_UPDATE",
                   [] {
                       QJsonObject update = modeUpdate("Server", "server", testKey('S'));
                       // The update is otherwise complete and the nested object tiny, so it is
                       // refused for its shape and not for its size.
                       update.insert("extra", QJsonObject{{"padding", "x"}});
                       return update;
                   }()),
         "ERROR", "payload is not valid", kClient},
        {"a name with a lone surrogate", kClient,
         R"({"type":"DEVICE_NAME_UPDATE_REQUEST","payload":{"request_id":"r1","device_id":")" + kClient +
             R"(","device_name":"bad \ud800 name"}})",
         "ERROR", "text cannot be stored", kServer},
        {"a key with a NUL character", kServer,
         frameText("VPN_DEVICE_MODE_UPDATE",
                   [] {
                       QJsonObject update = modeUpdate("Server", "server", testKey('S'));
                       // The NUL is in the field's name, not in its value, so a check of values
                       // alone would let it through. The JSON writer escapes it, which keeps the
                       // frame itself well formed.
                       update.insert(QStringLiteral("nat_behavior") + QChar(0), "x");
                       return update;
                   }()),
         "ERROR", "text cannot be stored", kClient},
        {"text that is not JSON", kClient, "{\"type\": \"VPN_PEERLIST_REQUEST\", ", "ERROR", "malformed frame",
         kServer},
        {"JSON that is not an object", kClient, "[1, 2, 3]", "ERROR", "malformed frame", kServer},
        {"frame without a payload object", kClient, R"({"type":"VPN_PEERLIST_REQUEST","payload":"x"})", "ERROR",
         "malformed frame", kServer},
        {"unknown message type", kClient, frameText("VPN_SERVER_LIST", {}), "ERROR", "unknown message type", kServer},
        {"frame above the size limit", kClient,
         frameText("UPDATE_DOMAIN_RULES", {{"device_id", kClient}, {"padding", QString(100 * 1024, 'x')}}), "ERROR",
         "frame too large", kServer},
    };
    // All rows run over the same four links, so each one also shows that the refusals before it
    // left the service working.
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Frames from linking, from the grant or from the previous row would otherwise count as
        // forwarded ones further down.
        discardAll();
        ScriptedDevice& sender = device(c.sender);
        sender.sendText(c.text);
        const auto answer = sender.waitFor(c.answerType);
        // Stops the whole table, since the checks below read the answer. The row is named by the
        // trace.
        ASSERT_TRUE(answer);
        const QJsonObject payload = answer->payload.toObject();
        // Refusals in a response type may carry their text in "error", a general ERROR in
        // "message"; whichever is present is compared.
        const QString text =
            payload.contains("error") ? payload.value("error").toString() : payload.value("message").toString();
        EXPECT_EQ(text, c.answerText);
        EXPECT_FALSE(text.contains("invalid token", Qt::CaseInsensitive));
        // An ERROR must name the request it belongs to, but only when the frame carried the fixed
        // id. Malformed frames and messages without a request id are left out.
        if (c.answerType == QLatin1String("ERROR") && c.text.contains(rid)) {
            EXPECT_EQ(payload.value("request_id").toString(), rid);
        }
        // Frames are handled in order: the refusal has come, so anything forwarded would be on its way.
        QTest::qWait(50);
        // Works as a plain count of zero because the queues were emptied before the frame was
        // sent.
        EXPECT_EQ(device(c.untouched).unreadCount(), 0);
        // A refused frame costs the sender its answer, never its link.
        EXPECT_TRUE(sender.isOpen());
    }
    // The end state after all rows: the one grant made in SetUp survived the refused removals, and
    // kStranger gained none through the refused responses.
    EXPECT_EQ(deviceState(kServer).value("grants").toArray().size(), 1);
    EXPECT_EQ(deviceState(kStranger).value("grants").toArray().size(), 0);
}

// The server may accept a request only with the key it was sent with. Were another key granted,
// the client would be told it is connected while the server expects a different peer.
TEST_F(DevServiceChecksTest, GrantsOnlyTheKeyTheClientAskedWith) {
    const QString requestId = newId();
    stranger_->send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                               {"client_device_id", kStranger},
                                               {"server_device_id", kServer},
                                               {"client_name", "s"},
                                               {"client_public_key", testKey('A')}});
    // Once the server has received the request it is pending at the service, so the response below
    // cannot fail merely for coming too early.
    ASSERT_TRUE(server_->waitFor("VPN_CONNECTION_REQUEST"));
    // Request id, client and server all match the pending request; the key is 'B' where the client
    // sent 'A', and that alone must cause the refusal.
    server_->send("VPN_CONNECTION_RESPONSE", {{"request_id", requestId},
                                              {"client_device_id", kStranger},
                                              {"server_device_id", kServer},
                                              {"accepted", true},
                                              {"client_public_key", testKey('B')},
                                              {"client_address", "10.8.0.3/32"}});
    const auto error = server_->waitFor("ERROR");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload.toObject().value("message").toString(), "client public key does not match the request");
    // The client hears nothing of the mismatched acceptance, and the state read next shows that no
    // grant was stored either.
    EXPECT_TRUE(stranger_->quietFor("VPN_CONNECTION_RESPONSE", 200));
    EXPECT_EQ(deviceState(kStranger).value("grants").toArray().size(), 0);
}

TEST_F(DevServiceChecksTest, ClosesALinkAboveTheHardLimitAndGoesOn) {
    // 2 * 1024 * 1024 = 2097152 characters, about twenty times the frame that the table above sees
    // refused with an ERROR on an open link. At this size the link itself is closed.
    client_->sendText(QString(2 * 1024 * 1024, 'x'));
    ASSERT_TRUE(client_->waitClosed());
    // 1009 is the WebSocket close code for a message that is too big.
    EXPECT_EQ(client_->closeCode(), 1009);
    // Another link of the same user is still served, so the close hits only the device that sent
    // the message.
    server_->send("VPN_PEERLIST_REQUEST", {{"device_id", kServer}});
    EXPECT_TRUE(server_->waitFor("VPN_PEERLIST_RESPONSE"));
    // The closed device may return at once with the same token: the oversized message did not cost
    // it its session.
    EXPECT_TRUE(link(kClient, ownerToken_)->isOpen());
}

// The cases below take the fixture by reference, and the class a TEST_F body lives in cannot reach
// protected members through a reference to its base. These public methods pass on what the cases
// need.
class DevServiceLinkChecksTest : public DevServiceChecksTest {
public:
    Account account(const QString& email, std::optional<qint64> lifetime = std::nullopt) {
        return mint(email, lifetime);
    }
    HttpClient& controlClient() { return http_; }
    QString controlUrl(const QString& path) const { return control(path); }
};

// The token is a function because making it can take calls to the running service, such as minting
// an account and then revoking its session. It runs only when its own row is reached.
struct LinkCase {
    const char* name;
    std::function<QString(DevServiceLinkChecksTest&)> token;
    QString deviceId;
    int code;
    QString reason;
};

TEST_F(DevServiceLinkChecksTest, RefusesBadTokensAndForeignDeviceIds) {
    // Changes the last character but one, because the final Base64url character can hold bits that
    // decoding drops, in which case the signature would stay the same. 'A' becomes 'B' and
    // anything else becomes 'A', so the token always differs.
    auto tampered = [](QString token) {
        token[token.size() - 2] = token[token.size() - 2] == 'A' ? 'B' : 'A';
        return token;
    };
    // Two groups: a token that does not hold closes with 4401 and the same reason whatever is
    // wrong with it, while a good token with an unusable device id closes with 1008. The expired
    // row asks for a lifetime of -5, which has already passed when the token is minted.
    const std::vector<LinkCase> cases = {
        {"no token", [](auto&) { return QString(); }, newId(), 4401, "authentication required"},
        {"not a JWT", [](auto&) { return QString("garbage"); }, newId(), 4401, "authentication required"},
        {"signature changed", [&](DevServiceLinkChecksTest& t) { return tampered(t.account("a@lab.test").token); },
         newId(), 4401, "authentication required"},
        {"expired", [](DevServiceLinkChecksTest& t) { return t.account("a@lab.test", -5).token; }, newId(), 4401,
         "authentication required"},
        {"expired by the service",
         [](DevServiceLinkChecksTest& t) {
             // The token text itself stays as minted with its normal lifetime; it is the service
             // that has been told, by session id, to treat it as expired.
             const Account a = t.account("a@lab.test");
             t.controlClient().postJson(t.controlUrl("/control/tokens/expire"), {{"session_id", a.sessionId}});
             return a.token;
         },
         newId(), 4401, "authentication required"},
        {"revoked session",
         [](DevServiceLinkChecksTest& t) {
             // As above, but the whole session is revoked and not just its token expired. The
             // device sees the same code and reason.
             const Account a = t.account("a@lab.test");
             t.controlClient().postJson(t.controlUrl("/control/sessions/revoke"), {{"session_id", a.sessionId}});
             return a.token;
         },
         newId(), 4401, "authentication required"},
        {"device id of another user", [](DevServiceLinkChecksTest& t) { return t.account("a@lab.test").token; },
         kClient, 1008, "device id belongs to another account"},
        {"empty device id", [](DevServiceLinkChecksTest& t) { return t.account("a@lab.test").token; }, QString(), 1008,
         "device id missing or not valid"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = link(c.deviceId, c.token(*this));
        // Close codes travel in a WebSocket close frame, which exists only after the upgrade. The
        // link may therefore look open for a moment, so the test waits for the close instead of
        // checking isOpen().
        ASSERT_TRUE(refused->waitClosed());
        EXPECT_EQ(refused->closeCode(), c.code);
        EXPECT_EQ(refused->closeReason(), c.reason);
        // Nothing was sent before the close: a refused device learns no list or state, only the
        // code and the reason.
        EXPECT_EQ(refused->unreadCount(), 0);
    }
    // The rightful owner of the foreign device id is still linked and served.
    client_->send("VPN_PEERLIST_REQUEST", {{"device_id", kClient}});
    // The row with kClient's id came from another account while client_ was linked. The attempt
    // must neither replace nor disturb that link.
    EXPECT_TRUE(client_->waitFor("VPN_PEERLIST_RESPONSE"));
}

}  // namespace
