/*
 * Runs a ConnectionRequester against a temporary key directory and a store callback that records
 * what it receives. A test first calls prepareRequest, which writes a private key file and returns
 * the request, then builds an answer from that request and passes it to handleResponse. The
 * outcome shows in the returned result, the stored configurations and whether the key file still
 * exists. Order matters because an answer counts only while its request is pending.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "KeyPair.h"
#include "Signalling/ConnectionRequester.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

class ConnectionRequesterTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    QString keyDirectory = environment.root() + "/keys";
    // The requester's callbacks use keyDirectory, stored and storeWorks through this, so these
    // members are declared before it. keyDirectory in turn needs environment to exist first.
    std::vector<std::pair<QString, ConfigTypes::ClientConfig>> stored;
    bool storeWorks = true;
    ConnectionRequester requester{
        {[this](const QString& id) { return keyDirectory + "/vpn_private_key_" + id + ".key"; },
         [this](const QString& id, const ConfigTypes::ClientConfig& config) {
             // The configuration is recorded before the result is returned, so stored gains an
             // entry even when storeWorks is false.
             stored.emplace_back(id, config);
             return storeWorks;
         }}};

    QString keyFile() const { return keyDirectory + "/vpn_private_key_srv.key"; }

    // The request_id is copied from the request, because an answer with another id is dropped.
    json answer(const json& request, bool accepted = true) const {
        json payload{{"request_id", request.at("request_id")},
                     {"client_device_id", "me"},
                     {"server_device_id", "srv"},
                     {"accepted", accepted},
                     {"message", accepted ? "Connection accepted" : "Failed to add peer"}};
        if (accepted) {
            // 43 characters plus one padding sign make 44 base64 characters, which is the length
            // of a 32-byte key.
            payload["server_public_key"] = std::string(43, 'A') + "=";
            payload["client_address"] = "10.8.0.9/32";
            payload["allowed_ips"] = "0.0.0.0/0";
            payload["server_endpoint"] = "203.0.113.5:33535";
        }
        return payload;
    }
};

TEST_F(ConnectionRequesterTest, KeyFileLivesFromRequestToAnswer) {
    const auto request = requester.prepareRequest("srv", "me", "");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("client_name"), "Unnamed Device");
    QFile file(keyFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The key is read before the answer is handled, since an accepted answer removes the file.
    const auto privateKey = decodeBase64(file.readAll().toStdString());
    file.close();
    EXPECT_EQ(ConfigTypes::bytesToBase64(ConfigTypes::derivePublicKey(privateKey)),
              request->at("client_public_key").get<std::string>());

    const auto result = requester.handleResponse(answer(*request));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->accepted);
    // The result carries a fixed text on approval; the service's own message goes to the log line
    // checked next.
    EXPECT_EQ(result->message, "Approved");
    EXPECT_EQ(environment.countInLog("WebSocket: Received VPN_CONNECTION_RESPONSE: Accepted - Connection accepted"), 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second.interface.privateKey, privateKey);
    EXPECT_EQ(stored[0].second.interface.mtu, 1280);
    EXPECT_EQ(stored[0].second.peers.at(0).persistentKeepalive, 25);
    EXPECT_FALSE(QFile::exists(keyFile()));
    // The first answer used up the pending request, so the same answer a second time gives no
    // result.
    EXPECT_FALSE(requester.handleResponse(answer(*request)));
}

TEST_F(ConnectionRequesterTest, RefusalKeepsTheKeyAndReportsTheReason) {
    const auto request = requester.prepareRequest("srv", "me", "Laptop");
    ASSERT_TRUE(request);
    const auto result = requester.handleResponse(answer(*request, false));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->message, "Failed to add peer");
    EXPECT_EQ(environment.countInLog("WebSocket: Received VPN_CONNECTION_RESPONSE: Rejected - Failed to add peer"), 1);
    // A refusal leaves the key file in place, unlike an accepted answer whose configuration could
    // not be stored.
    EXPECT_TRUE(QFile::exists(keyFile()));
    EXPECT_TRUE(stored.empty());
}

TEST_F(ConnectionRequesterTest, StoreFailureIsReportedAndTheKeyStillGoes) {
    storeWorks = false;
    const auto request = requester.prepareRequest("srv", "me", "Laptop");
    const auto result = requester.handleResponse(answer(*request));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->message, "Failed to store client config");
    EXPECT_FALSE(QFile::exists(keyFile()));
}

TEST_F(ConnectionRequesterTest, AnswersWithoutAPendingRequestAreDropped) {
    const auto request = requester.prepareRequest("srv", "me", "Laptop");
    json otherRequest = answer(*request);
    // Each altered answer differs from a valid one in a single id, so each check is tested by
    // itself.
    otherRequest["request_id"] = "not-the-one";
    EXPECT_FALSE(requester.handleResponse(otherRequest));
    json otherServer = answer(*request);
    otherServer["server_device_id"] = "intruder";
    EXPECT_FALSE(requester.handleResponse(otherServer));
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(QFile::exists(keyFile()));
}

TEST_F(ConnectionRequesterTest, AnswerWhoseServerKeyIsNotAKeyStoresNothing) {
    const auto request = requester.prepareRequest("srv", "me", "Laptop");
    ASSERT_TRUE(request);
    json shortKey = answer(*request);
    // Four base64 characters hold at most three bytes, far from the 32 of a key. The answer then
    // gives no result at all, not a result with accepted set to false.
    shortKey["server_public_key"] = "QUJD";
    EXPECT_FALSE(requester.handleResponse(shortKey));
    EXPECT_TRUE(stored.empty());
}

TEST_F(ConnectionRequesterTest, UnsafeServerIdKeepsNoKey) {
    // The path callback yields no path, so prepareRequest stops without a request. The store
    // callback can stay empty because no answer is handled here.
    ConnectionRequester strict{{[](const QString&) { return QString(); }, {}}};
    EXPECT_FALSE(strict.prepareRequest("../x", "me", "Laptop"));
}

}  // namespace
