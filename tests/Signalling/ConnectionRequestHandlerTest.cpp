/*
 * Sends connection requests to ConnectionRequestHandler over a fake server and checks the JSON
 * answer, the peer table, the mapping from device id to peer index, and the notification shown. A
 * request ends in one of three ways: accepted with an address, refused with a message, or left
 * without an answer. Tests arrange the fake's table and its failure switches before handing over
 * the payload.
 */
#include <gtest/gtest.h>

#include "FakeServerConnections.h"
#include "KeyText.h"
#include "Signalling/ConnectionRequestHandler.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

using QuillmereTest::keyText;

// A null key leaves the field out, while an empty one is sent as empty text; the handler treats
// the two differently.
json request(const QString& key = keyText(5)) {
    json payload{{"request_id", "r1"},
                 {"client_device_id", "client"},
                 {"server_device_id", "server"},
                 {"client_name", "Laptop"}};
    if (!key.isNull()) payload["client_public_key"] = key.toStdString();
    return payload;
}

// The fake server's helper calls answer at once, so the answer is in when handle returns.
std::optional<json> answerFrom(FakeServerConnections& server, const json& payload) {
    PeerChangeQueue changes;
    std::optional<json> answer;
    ConnectionRequestHandler(server, changes).handle(payload, [&](const json& sent) { answer = sent; });
    return answer;
}

class ConnectionRequestHandlerTest : public ::testing::Test {
protected:
    std::optional<json> handle(const json& payload) { return answerFrom(server, payload); }

    IsolatedAppEnvironment environment;
    FakeServerConnections server;
};

TEST_F(ConnectionRequestHandlerTest, NewClientGetsAPeerAndTheStoredAddress) {
    ConfigTypes::PeerConfig other;
    other.publicKey = ConfigTypes::KeyBytes(32, 9);
    other.allowedIps = {"10.8.0.2/32"};
    server.table.peers = {other};
    const auto answer = handle(request());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("accepted"), true);
    EXPECT_EQ(answer->at("message"), "Connection accepted");
    EXPECT_EQ(answer->at("client_address"), "10.8.0.3/32");
    EXPECT_EQ(answer->at("server_endpoint"), "203.0.113.5:33535");
    EXPECT_EQ(answer->at("allowed_ips"), "0.0.0.0/0");
    EXPECT_EQ(answer->at("interface_name"), "vpn_client_client");
    EXPECT_EQ(server.table.mapping.at("client"), 1u);
    EXPECT_EQ(server.notifications.back().first, "Connection Accepted");
}

TEST_F(ConnectionRequestHandlerTest, KeyAlreadyOnAPeerIsMappedToIt) {
    ConfigTypes::PeerConfig existing;
    // The same 32 bytes that the default request carries as text, so the client is recognised by
    // its key and keeps the peer's address instead of getting a second peer.
    existing.publicKey = ConfigTypes::KeyBytes(32, 5);
    existing.allowedIps = {"10.8.0.77/32"};
    server.table.peers = {existing};
    const auto answer = handle(request());
    ASSERT_TRUE(answer);
    EXPECT_EQ(server.table.peers.size(), 1u);
    EXPECT_EQ(answer->at("client_address"), "10.8.0.77/32");
    EXPECT_EQ(server.table.mapping.at("client"), 0u);
}

TEST_F(ConnectionRequestHandlerTest, UnknownPublicAddressSendsNoEndpoint) {
    // Without a public address the request is still answered, but the endpoint field is left out
    // rather than sent empty.
    server.publicIp.clear();
    const auto answer = handle(request());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->contains("server_endpoint"));
}

TEST_F(ConnectionRequestHandlerTest, RefusalTexts) {
    struct Case {
        std::function<void(FakeServerConnections&)> arrange;
        json payload;
        const char* message;
        const char* notification;
    };
    const std::vector<Case> cases{
        {[](auto&) {}, request(QString()), "Missing client_public_key",
         "Client 'Laptop' connection rejected: Missing authentication key"},
        {[](auto& s) {
             // The client is mapped to an existing peer that must be removed first; when that
             // fails, the request is refused instead of adding a second peer.
             s.table.peers = {ConfigTypes::PeerConfig{}};
             s.table.mapping["client"] = 0;
             s.removalWorks = false;
         },
         request(), "Failed to replace existing peer",
         "Client 'Laptop' connection rejected: Failed to replace existing peer"},
        {[](auto& s) { s.configReadable = false; }, request(), "Server not configured",
         "Client 'Laptop' connection rejected: Server not properly configured"},
        {[](auto& s) { s.addWorks = false; }, request(), "Failed to add peer",
         "Client 'Laptop' connection rejected: Failed to configure peer"},
    };
    for (const Case& c : cases) {
        // Each case breaks the fake in its own way, so none may inherit the state of the one
        // before.
        FakeServerConnections fresh;
        c.arrange(fresh);
        const auto answer = answerFrom(fresh, c.payload);
        ASSERT_TRUE(answer) << c.message;
        // Compares the whole object, so a refusal that also carried an address or endpoint would
        // fail.
        EXPECT_EQ(*answer, (json{{"request_id", "r1"},
                                 {"client_device_id", "client"},
                                 {"server_device_id", "server"},
                                 {"accepted", false},
                                 {"message", c.message}}));
        EXPECT_EQ(fresh.notifications.back(), qMakePair(QString("Connection Rejected"), QString(c.notification)));
    }
}

TEST_F(ConnectionRequestHandlerTest, StaleMappingIsClearedAndTheRequestGoesOn) {
    // Index 4 points past the end of the empty table. The entry is dropped, and the new peer takes
    // index 0.
    server.table.mapping["client"] = 4;
    const auto answer = handle(request());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("accepted"), true);
    EXPECT_EQ(server.table.mapping.at("client"), 0u);
}

// A key of another length than 32 bytes would be saved as a peer the helper refuses, and with it the server's
// whole configuration.
TEST_F(ConnectionRequestHandlerTest, RequestsForAnotherServerOrWithABadKeyGetNoAnswer) {
    json otherServer = request();
    otherServer["server_device_id"] = "someone-else";
    EXPECT_FALSE(handle(otherServer));
    // An empty key is present and malformed, so it gets silence, unlike a missing key, which gets
    // a refusal. "QUJD" is valid Base64 but decodes to just three bytes; 31 and 33 lie on either
    // side of the required 32.
    for (const QString& key : {QString("not base64"), QString(""), QString("QUJD"),
                               QString(QByteArray(31, 5).toBase64()), QString(QByteArray(33, 5).toBase64())}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(handle(request(key)));
    }
    // Silence must also mean that nothing was stored.
    EXPECT_TRUE(server.table.peers.empty());
}

}  // namespace
