#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <mutex>
#include <thread>

#include "FakeServerPeerTable.h"
#include "Signalling/PeerEndpointUpdates.h"
#include "Signalling/PeerListReconciler.h"
#include "support/HeldCallWatch.h"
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

bool reconcile(FakeServerPeerTable& table, const std::vector<PeerInfo>& list) {
    PeerEndpointUpdates endpoints(table);
    return PeerListReconciler(table, endpoints).reconcile(list);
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
    ASSERT_TRUE(reconcile(table, c.list));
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
    EXPECT_FALSE(reconcile(table, {listed("a", 1)}));
}

TEST_F(PeerListReconcilerFailureTest, KeyThatIsNotBase64EndsTheReconciliation) {
    FakeServerPeerTable table;
    PeerInfo bad = listed("a", 1);
    bad.publicKey = "not base64!";
    EXPECT_FALSE(reconcile(table, {bad}));
}

TEST_F(PeerListReconcilerFailureTest, EndpointsFollowOnlyWhenSomethingWasAssociated) {
    FakeServerPeerTable table;
    table.peers = {localPeer(1, "a")};
    PeerInfo keyless = listed("nokey", 0);
    keyless.publicKey.clear();
    ASSERT_TRUE(reconcile(table, {listed("a", 1), keyless}));
    EXPECT_EQ(table.endpointsUpdated, QStringList({"a", "nokey"}));
}

// Applies each endpoint on a thread of its own, as the helper does away from the GUI thread; the first call is
// held until let go.
class HeldEndpointTable : public FakeServerPeerTable {
public:
    std::atomic<bool> holdFirst{true};

    ~HeldEndpointTable() override {
        holdFirst = false;
        for (auto& call : calls) call.join();
    }
    void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int,
                            std::function<void(bool)> done) override {
        const bool first = calls.empty();
        calls.emplace_back([this, first, change = deviceId + " " + endpoint, done = std::move(done)] {
            while (first && holdFirst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                const std::lock_guard guard(lock);
                applied << change;
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [done] { done(true); }, Qt::QueuedConnection);
        });
    }
    QStringList appliedSoFar() {
        const std::lock_guard guard(lock);
        return applied;
    }

private:
    std::vector<std::thread> calls;
    std::mutex lock;
    QStringList applied;
};

PeerInfo listedAt(const QString& deviceId, std::uint8_t fill, const QString& endpoint) {
    PeerInfo peer = listed(deviceId, fill);
    peer.endpoint = endpoint;
    return peer;
}

// A second list arrives while the first list's update is still held in the helper: the GUI thread goes on, the
// held update ends first, then only the newer endpoints follow.
TEST_F(PeerListReconcilerFailureTest, ANewerListSupersedesHeldEndpointUpdatesWithoutHoldingTheGuiThread) {
    HeldEndpointTable table;
    table.peers = {localPeer(1, "10.8.0.2/32"), localPeer(2, "10.8.0.3/32")};
    PeerEndpointUpdates endpoints(table);
    QuillmereTest::HeldCallWatch watch(table.holdFirst);
    ASSERT_TRUE(PeerListReconciler(table, endpoints)
                    .reconcile({listedAt("a", 1, "198.51.100.1:1000"), listedAt("b", 2, "198.51.100.2:1000")}));
    ASSERT_TRUE(PeerListReconciler(table, endpoints)
                    .reconcile({listedAt("a", 1, "198.51.100.1:2000"), listedAt("b", 2, "198.51.100.2:2000")}));
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on a held endpoint update";

    const QStringList wanted = {"a 198.51.100.1:1000", "a 198.51.100.1:2000", "b 198.51.100.2:2000"};
    EXPECT_TRUE(QTest::qWaitFor([&] { return table.appliedSoFar().size() >= wanted.size(); }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(table.appliedSoFar(), wanted);
}

}  // namespace
