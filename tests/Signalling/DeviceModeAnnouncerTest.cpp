/*
 * Checks which device mode payloads a DeviceModeAnnouncer builds and when it sends them. The
 * announcer reads names, addresses and tunnel state from a fake source and passes the finished
 * JSON to a callback, which records it. It also remembers earlier updates, so its two change
 * variants depend on what was sent before, and the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Signalling/DeviceModeAnnouncer.h"
#include "Signalling/IDeviceModeSource.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

// Starts as a server that is up and fully known. A test changes single public fields to take away
// or alter one piece of information.
class FakeSource : public IDeviceModeSource {
public:
    QString name = "desk";
    bool addressManager = true;
    QString external = "203.0.113.5";
    DeviceModePayload::AddressList addresses{{"eth0", "192.168.1.10"}, {"eth1", "fd00::2"}};
    ServerTunnel tunnel = ServerTunnel::Up;
    bool configReadable = true;
    QString publicIp = "203.0.113.5";
    std::optional<int> runningPort = 40000;

    QString deviceName() const override { return name; }
    bool hasAddressManager() const override { return addressManager; }
    void readNetwork(DeviceModePayload& payload) const override {
        payload.natBehavior = "endpoint-independent";
        payload.natFiltering = "address-dependent";
        payload.externalAddress = external;
        payload.addresses = addresses;
    }
    ServerTunnel serverTunnel() const override { return tunnel; }
    DeviceModePayload::ServerSide serverSide() const override {
        // An unreadable configuration is signalled by an exception, which the announcer has to
        // turn into an update that is not sent.
        if (!configReadable) throw std::runtime_error("No active tunnel to retrieve server configuration.");
        DeviceModePayload::ServerSide side;
        side.privateKey = ConfigTypes::KeyBytes(32, 3);
        side.address = "10.8.0.1/24";
        side.listenPort = 33535;
        // Differs from the configured port above, so a test can see which of the two ends up in a
        // payload member.
        side.runningListenPort = runningPort;
        side.publicIp = publicIp;
        return side;
    }
    QString currentPublicIp() const override { return publicIp; }
};

class DeviceModeAnnouncerTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    FakeSource source;
    std::vector<json> sent;
    // The callback writes to sent, which is therefore declared first. Returning true tells the
    // announcer that the payload went out.
    DeviceModeAnnouncer announcer{source, [this](const json& payload) {
                                      sent.push_back(payload);
                                      return true;
                                  }};
};

TEST_F(DeviceModeAnnouncerTest, ClientPayloadWithoutAddressManager) {
    // Without an address manager the network data is not used: the NAT members say unknown and
    // there is no public_ip, although readNetwork would supply values.
    source.addressManager = false;
    source.name.clear();
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("client"));
    EXPECT_EQ(sent.back(), (json{{"device_name", "Unnamed Device"},
                                 {"new_mode", "client"},
                                 {"nat_behavior", "unknown"},
                                 {"nat_filtering", "unknown"},
                                 {"all_ips", json::array()}}));
}

TEST_F(DeviceModeAnnouncerTest, ServerPayloadMembersAndTypes) {
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("server"));
    const json& payload = sent.back();
    EXPECT_EQ(payload.at("public_key"),
              ConfigTypes::bytesToBase64(ConfigTypes::derivePublicKey(ConfigTypes::KeyBytes(32, 3))));
    EXPECT_EQ(payload.at("address"), "10.8.0.1/24");
    // The configured port is sent as text and the running one as a number. The endpoint is built
    // from the configured port, 33535, not from 40000.
    EXPECT_EQ(payload.at("listen_port"), "33535");
    EXPECT_EQ(payload.at("listening_port"), 40000);
    EXPECT_TRUE(payload.at("listening_port").is_number_integer());
    EXPECT_EQ(payload.at("dns"), "");
    EXPECT_EQ(payload.at("endpoint"), "203.0.113.5:33535");
    EXPECT_EQ(payload.at("punch_without_teardown"), true);
    EXPECT_EQ(payload.at("public_ip"), "203.0.113.5");
    EXPECT_EQ(payload.at("all_ips"), json::array({{{"interface", "eth0"}, {"ip", "192.168.1.10"}},
                                                  {{"interface", "eth1"}, {"ip", "fd00::2"}}}));
}

TEST_F(DeviceModeAnnouncerTest, UnknownAddressesAreLeftOut) {
    source.publicIp.clear();
    source.external = "unknown";
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("server"));
    EXPECT_FALSE(sent.back().contains("endpoint"));
    EXPECT_FALSE(sent.back().contains("public_ip"));
    // The comparison is case-sensitive: unknown in lower case is left out, while Unknown is passed
    // on as if it were an address.
    source.external = "Unknown";
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("client"));
    EXPECT_EQ(sent.back().at("public_ip"), "Unknown");
}

TEST_F(DeviceModeAnnouncerTest, ServerDefersUntilItsTunnelIsUp) {
    // A tunnel that is missing and one that is still starting are treated alike.
    for (auto state : {IDeviceModeSource::ServerTunnel::Missing, IDeviceModeSource::ServerTunnel::Activating}) {
        source.tunnel = state;
        EXPECT_FALSE(announcer.sendDeviceModeUpdate("server"));
    }
    source.tunnel = IDeviceModeSource::ServerTunnel::Up;
    // The tunnel is up now, so this reaches the source's exception; the call returns false and
    // lets nothing escape.
    source.configReadable = false;
    EXPECT_FALSE(announcer.sendDeviceModeUpdate("server"));
    EXPECT_TRUE(sent.empty());
    // A client update does not need the server configuration, which is still unreadable here.
    EXPECT_TRUE(announcer.sendDeviceModeUpdate("client"));
}

TEST_F(DeviceModeAnnouncerTest, AddressChangeVariantIgnoresOrder) {
    // Nothing has been sent yet, so there is no address list to compare with and no update goes
    // out.
    EXPECT_FALSE(announcer.sendDeviceModeUpdateIfAddressesChanged("server"));
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("server"));
    // The same two addresses in another order do not count as a change; the third one added below
    // does.
    std::swap(source.addresses[0], source.addresses[1]);
    EXPECT_FALSE(announcer.sendDeviceModeUpdateIfAddressesChanged("server"));
    source.addresses.push_back({"wlan0", "192.168.2.5"});
    EXPECT_TRUE(announcer.sendDeviceModeUpdateIfAddressesChanged("server"));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(DeviceModeAnnouncerTest, PublicAddressChangeVariant) {
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("server"));
    EXPECT_FALSE(announcer.sendDeviceModeUpdateIfChanged("server"));
    source.publicIp = "198.51.100.7";
    EXPECT_TRUE(announcer.sendDeviceModeUpdateIfChanged("server"));
    EXPECT_EQ(sent.back().at("endpoint"), "198.51.100.7:33535");
    // After forgetting, the unchanged address counts as new and the update is sent again.
    announcer.forgetPublicAddress();
    EXPECT_TRUE(announcer.sendDeviceModeUpdateIfChanged("server"));
    // A client update in between has the same effect, so the server update that follows goes out
    // although the address is the same.
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("client"));
    EXPECT_TRUE(announcer.sendDeviceModeUpdateIfChanged("server"));
}

TEST_F(DeviceModeAnnouncerTest, ClosedLinkLeavesTheRecordAsItWas) {
    // The callback refuses the payload, and the update returns that false to its caller. The
    // address variant after it sends nothing either.
    DeviceModeAnnouncer closed{source, [](const json&) { return false; }};
    EXPECT_FALSE(closed.sendDeviceModeUpdate("server"));
    EXPECT_FALSE(closed.sendDeviceModeUpdateIfAddressesChanged("server"));
}

}  // namespace
