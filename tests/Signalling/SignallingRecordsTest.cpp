/*
 * Reads server entries, peer entries and connection answers from JSON into their records, and
 * turns an accepted answer into a client tunnel configuration. Two helpers give a well-formed
 * object, which the tests alter or strip one member at a time. Conversion happens in get<>(),
 * where missing or wrongly typed members throw json exceptions; toClientConfig is a second step
 * that takes the device's private key and throws std::runtime_error for an unusable server key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Signalling/ConnectionResponse.h"
#include "Signalling/PeerInfo.h"
#include "Signalling/Server.h"

namespace {

using nlohmann::json;

json serverEntry() {
    return json{
        {"id", "6f1c2d3e-0000-4000-8000-000000000001"}, {"name", "home"}, {"location", "x"}, {"isOnline", true}};
}

TEST(ServerReaderTest, AllIpsFallsBackToTheEndpointHost) {
    json entry = serverEntry();
    // An all_ips array is not read as a list: the result is the host of currentEndpoint, without
    // its port, and not the host of endpoint.
    entry["all_ips"] = json::array({"10.0.0.1"});
    entry["currentEndpoint"] = "203.0.113.5:33535";
    entry["endpoint"] = "198.51.100.1:1";
    entry["latency"] = 12.7;
    const auto server = entry.get<Server>();
    EXPECT_EQ(server.allIps, QStringList({"203.0.113.5"}));
    // A fractional latency is cut, not rounded: 12.7 becomes 12.
    EXPECT_EQ(server.latency, 12);
    // As a string, all_ips is split at blanks, and the leading, doubled and trailing ones give no
    // empty entries.
    entry["all_ips"] = " 10.0.0.1  fd00::1 ";
    entry["latency"] = nullptr;
    const auto listed = entry.get<Server>();
    EXPECT_EQ(listed.allIps, QStringList({"10.0.0.1", "fd00::1"}));
    EXPECT_FALSE(listed.latency.has_value());
}

TEST(ServerReaderTest, MissingIdOrNullEndpointFailsTheWholeList) {
    json withoutId = serverEntry();
    withoutId.erase("id");
    // The first entry is complete, but the exception leaves the conversion of the whole vector, so
    // no partial list comes back.
    EXPECT_THROW(json::array({serverEntry(), withoutId}).get<std::vector<Server>>(), json::out_of_range);
    json nullEndpoint = serverEntry();
    nullEndpoint["endpoint"] = nullptr;
    EXPECT_THROW(json::array({nullEndpoint}).get<std::vector<Server>>(), json::type_error);
}

TEST(PeerInfoReaderTest, AllowedIpsAndDefaults) {
    // The text is split at commas, each part is trimmed and empty parts are dropped, which leaves
    // one address here. With is_server missing, the peer counts as a server.
    const auto text = json{{"device_id", "d"}, {"name", "n"}, {"allowed_ips", " , 10.8.0.3/32 ,, "}}.get<PeerInfo>();
    EXPECT_EQ(text.allowedIps, QStringList({"10.8.0.3/32"}));
    EXPECT_TRUE(text.hasAllowedIps);
    EXPECT_TRUE(text.isServer);
    // In an array the entries are trimmed as well, and both the number and the empty string are
    // skipped without an error. The latitude comes without a longitude and is left unset.
    const auto array = json{
        {"device_id", "d"},
        {"name", "n"},
        {"allowed_ips", json::array({" a ", 3, ""})},
        {"is_server", false},
        {"latitude", 1.5}}.get<PeerInfo>();
    EXPECT_EQ(array.allowedIps, QStringList({"a"}));
    EXPECT_FALSE(array.isServer);
    EXPECT_FALSE(array.latitude.has_value());
    const auto none = json{{"device_id", "d"}, {"name", "n"}, {"allowed_ips", nullptr}}.get<PeerInfo>();
    EXPECT_FALSE(none.hasAllowedIps);
}

// The key is 43 letters and one padding sign, the base64 length of 32 bytes; the letter A stands
// for six zero bits, so it decodes to 32 zero bytes.
json acceptedAnswer() {
    return json{{"request_id", "r"},
                {"client_device_id", "c"},
                {"server_device_id", "s"},
                {"accepted", true},
                {"server_public_key", std::string(43, 'A') + "="},
                {"client_address", "10.8.0.7/32"},
                {"server_endpoint", "203.0.113.5:33535"},
                {"allowed_ips", "0.0.0.0/0, ::/0"},
                {"dns_servers", "1.1.1.1, 9.9.9.9"}};
}

TEST(ConnectionResponseTest, AcceptedAnswerBecomesTheClientTunnel) {
    const ConfigTypes::KeyBytes privateKey(32, 7);
    const auto config = acceptedAnswer().get<ConnectionResponse>().toClientConfig(privateKey);
    EXPECT_EQ(config.interface.privateKey, privateKey);
    EXPECT_EQ(config.interface.address, "10.8.0.7/32");
    EXPECT_EQ(config.interface.mtu, 1280);
    EXPECT_EQ(config.interface.dns, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0].publicKey, ConfigTypes::KeyBytes(32, 0));
    EXPECT_EQ(config.peers[0].endpoint, "203.0.113.5:33535");
    // Unlike the DNS servers, the allowed addresses stay one string with the comma inside.
    EXPECT_EQ(config.peers[0].allowedIps, std::vector<std::string>{"0.0.0.0/0, ::/0"});
    EXPECT_EQ(config.peers[0].persistentKeepalive, 25);
}

TEST(ConnectionResponseTest, OptionalMembersMayBeMissing) {
    json answer = acceptedAnswer();
    answer.erase("server_endpoint");
    // The DNS list is split at a comma followed by a blank, so without the blank the text stays a
    // single entry.
    answer["dns_servers"] = "1.1.1.1,9.9.9.9";
    const auto config = answer.get<ConnectionResponse>().toClientConfig(ConfigTypes::KeyBytes(32, 1));
    EXPECT_FALSE(config.peers[0].endpoint.has_value());
    EXPECT_EQ(config.interface.dns, std::vector<std::string>{"1.1.1.1,9.9.9.9"});
}

TEST(ConnectionResponseTest, RefusalNeedsNoTunnelMembersButAcceptanceDoes) {
    const auto refusal = json{{"request_id", "r"},
                              {"client_device_id", "c"},
                              {"server_device_id", "s"},
                              {"accepted", false},
                              {"message", "Failed to add peer"}}
                             .get<ConnectionResponse>();
    EXPECT_FALSE(refusal.accepted);
    EXPECT_EQ(refusal.message, "Failed to add peer");
    json accepted = acceptedAnswer();
    accepted.erase("client_address");
    EXPECT_THROW(accepted.get<ConnectionResponse>(), json::out_of_range);
    json badKey = acceptedAnswer();
    badKey["server_public_key"] = "%%%";
    // The json exceptions do not derive from std::runtime_error, so an error from the JSON reader
    // would not satisfy this check.
    EXPECT_THROW(badKey.get<ConnectionResponse>().toClientConfig({}), std::runtime_error);
}

}  // namespace
