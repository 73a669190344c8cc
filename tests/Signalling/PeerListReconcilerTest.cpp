#include <gtest/gtest.h>

#include "FakeServerPeerTable.h"
#include "Signalling/PeerListReconciler.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

ConfigTypes::KeyBytes key(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }

QString keyText(std::uint8_t fill) {
    const auto bytes = key(fill);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), 32).toBase64();
}

ConfigTypes::PeerConfig localPeer(std::uint8_t fill, const std::string& ip) {
    ConfigTypes::PeerConfig peer;
    peer.publicKey = key(fill);
    peer.allowedIps = {ip};
    return peer;
}

PeerInfo listed(const QString& deviceId, std::uint8_t fill, QStringList allowed = {}, bool isServer = false) {
    PeerInfo peer;
    peer.deviceId = deviceId;
    peer.publicKey = keyText(fill);
    peer.allowedIps = allowed;
    peer.hasAllowedIps = !allowed.isEmpty();
    peer.isServer = isServer;
    return peer;
}

std::vector<std::uint8_t> firstKeyBytes(const FakeServerPeerTable& table) {
    std::vector<std::uint8_t> fills;
    for (const auto& peer : table.peers) fills.push_back(peer.publicKey.front());
    return fills;
}

struct Case {
    const char* name;
    std::vector<ConfigTypes::PeerConfig> local;
    std::map<QString, std::uint64_t> mapping;
    std::vector<PeerInfo> list;
    std::vector<std::uint8_t> wantKeys;
    std::map<QString, std::uint64_t> wantMapping;
    std::vector<std::string> wantAllowedOfFirst;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PeerListReconcilerTest : public ::testing::TestWithParam<Case> {
protected:
    IsolatedAppEnvironment environment;
};

TEST_P(PeerListReconcilerTest, PeersAndMappingMatchTheList) {
    const Case& c = GetParam();
    FakeServerPeerTable table;
    table.peers = c.local;
    table.mapping = c.mapping;
    ASSERT_TRUE(PeerListReconciler(table).reconcile(c.list));
    EXPECT_EQ(firstKeyBytes(table), c.wantKeys);
    EXPECT_EQ(table.mapping, c.wantMapping);
    if (!c.wantAllowedOfFirst.empty()) {
        EXPECT_EQ(table.peers.front().allowedIps, c.wantAllowedOfFirst);
    }
    // Every saved index must still point at the listed device's key.
    for (const auto& [device, index] : table.mapping) {
        if (c.list.empty()) break;
        ASSERT_LT(index, table.peers.size()) << device.toStdString();
        for (const PeerInfo& peer : c.list) {
            if (peer.deviceId != device) continue;
            const QByteArray wanted = QByteArray::fromBase64(peer.publicKey.toLatin1());
            EXPECT_EQ(table.peers[index].publicKey.front(), static_cast<std::uint8_t>(wanted.front()))
                << device.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerListReconcilerTest,
    ::testing::Values(
        Case{"NewClientIsAdded",
             {localPeer(1, "10.8.0.2/32")},
             {},
             {listed("a", 1), listed("b", 2)},
             {1, 2},
             {{"a", 0}, {"b", 1}},
             {}},
        Case{"ServerEntryIsNeverAdded", {}, {}, {listed("srv", 9, {}, true)}, {}, {}, {}},
        Case{"ChangedKeyOfAMappedDeviceIsUpdated",
             {localPeer(1, "10.8.0.2/32")},
             {{"a", 0}},
             {listed("a", 7)},
             {7},
             {{"a", 0}},
             {}},
        Case{"ChangedAllowedIpsAreStored",
             {localPeer(1, "10.8.0.2/32")},
             {},
             {listed("a", 1, {" 10.8.0.9/32 ", ""})},
             {1},
             {{"a", 0}},
             {"10.8.0.9/32"}},
        Case{"StalePeersGoAndLaterIndicesMoveDown",
             {localPeer(1, "a"), localPeer(2, "b"), localPeer(3, "c"), localPeer(4, "d")},
             {},
             {listed("keep2", 2), listed("keep4", 4)},
             {2, 4},
             {{"keep2", 0}, {"keep4", 1}},
             {}},
        Case{"TwoDevicesClaimingOneKeyKeepTheFirst",
             {localPeer(1, "a")},
             {},
             {listed("first", 1), listed("second", 1)},
             {1},
             {{"first", 0}},
             {}},
        Case{"EmptyListRemovesEveryPeer", {localPeer(1, "a"), localPeer(2, "b")}, {{"a", 0}}, {}, {}, {{"a", 0}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class PeerListReconcilerFailureTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
};

TEST_F(PeerListReconcilerFailureTest, NoServerConfigurationPublishesNothing) {
    FakeServerPeerTable table;
    table.noServerConfig = true;
    EXPECT_FALSE(PeerListReconciler(table).reconcile({listed("a", 1)}));
}

TEST_F(PeerListReconcilerFailureTest, KeyThatIsNotBase64EndsTheReconciliation) {
    FakeServerPeerTable table;
    PeerInfo bad = listed("a", 1);
    bad.publicKey = "not base64!";
    EXPECT_FALSE(PeerListReconciler(table).reconcile({bad}));
}

TEST_F(PeerListReconcilerFailureTest, EndpointsFollowOnlyWhenSomethingWasAssociated) {
    FakeServerPeerTable table;
    table.peers = {localPeer(1, "a")};
    PeerInfo keyless = listed("nokey", 0);
    keyless.publicKey.clear();
    ASSERT_TRUE(PeerListReconciler(table).reconcile({listed("a", 1), keyless}));
    EXPECT_EQ(table.endpointsUpdated, QStringList({"a", "nokey"}));
}

}  // namespace
