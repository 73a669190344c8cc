/*
 * Runs peer lists through PeerListUpdates into a fake server peer table and checks the peers, the
 * device-to-index mapping and the endpoint updates that result. The table cases and the failure
 * tests use a fake that answers at once, so the outcome can be read as soon as apply returns. The
 * PeerListUpdatesTest tests use HeldHelperTable instead, whose answers come from worker threads
 * through the event queue of the GUI thread. Those tests must turn the event loop before they read
 * results, and can watch call order, overlap and lifetime while an answer is outstanding.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <mutex>
#include <thread>

#include "FakeServerPeerTable.h"
#include "KeyText.h"
#include "Signalling/PeerListUpdates.h"
#include "support/HeldCallWatch.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// Repeats one byte over the whole 32-byte key, so a single byte identifies it: key(7) is
// recognised by front() == 7. The comparisons by first byte below rely on this.
ConfigTypes::KeyBytes key(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }

using QuillmereTest::keyText;

ConfigTypes::PeerConfig localPeer(std::uint8_t fill, const std::string& ip) {
    ConfigTypes::PeerConfig peer;
    peer.publicKey = key(fill);
    peer.allowedIps = {ip};
    return peer;
}

// hasAllowedIps follows from the list: leaving out allowed gives a peer that states no addresses,
// while a list holding just a blank entry would still count as stating some.
PeerInfo listed(const QString& deviceId, std::uint8_t fill, QStringList allowed = {}, bool isServer = false) {
    PeerInfo peer;
    peer.deviceId = deviceId;
    peer.publicKey = keyText(fill);
    peer.allowedIps = allowed;
    peer.hasAllowedIps = !allowed.isEmpty();
    peer.isServer = isServer;
    return peer;
}

// True when the list was applied; the table answers at once, so it is before apply returns.
bool reconcile(FakeServerPeerTable& table, const std::vector<PeerInfo>& list) {
    // The updates object lives for this call alone, so this helper suits a table that answers
    // before apply returns. With a later answer, applied would still be false here and its
    // reference would dangle.
    PeerListUpdates updates(table);
    bool applied = false;
    updates.apply(list, [&](const std::vector<PeerInfo>&) { applied = true; });
    return applied;
}

// Keeps table order, so comparing the result checks the position of the peers as well as which
// ones are there.
std::vector<std::uint8_t> firstKeyBytes(const FakeServerPeerTable& table) {
    std::vector<std::uint8_t> fills;
    for (const auto& peer : table.peers) fills.push_back(peer.publicKey.front());
    return fills;
}

// One row: the table before (local, mapping), the list that arrives, and the table after. An empty
// wantAllowedOfFirst means that the addresses are not checked, not that none are expected.
struct Case {
    const char* name;
    std::vector<ConfigTypes::PeerConfig> local;
    std::map<QString, std::uint64_t> mapping;
    std::vector<PeerInfo> list;
    std::vector<std::uint8_t> wantKeys;
    std::map<QString, std::uint64_t> wantMapping;
    std::vector<std::string> wantAllowedOfFirst;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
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
        // An empty list removes the peers but leaves the mapping as it was, so {"a", 0} then
        // points past the end and the range check below would fail.
        if (c.list.empty()) break;
        ASSERT_LT(index, table.peers.size()) << device.toStdString();
        for (const PeerInfo& peer : c.list) {
            if (peer.deviceId != device) continue;
            const QByteArray wanted = QByteArray::fromBase64(peer.publicKey.toLatin1());
            // Comparing the first byte is enough because test keys repeat one byte. The cast
            // matters because QByteArray holds char, which may be signed.
            EXPECT_EQ(table.peers[index].publicKey.front(), static_cast<std::uint8_t>(wanted.front()))
                << device.toStdString();
        }
    }
}

// In the stale-peer row, keys 1 to 4 stand at indices 0 to 3 and the list names 2 and 4. Once 1
// and 3 are gone, 2 has moved from index 1 to 0 and 4 from index 3 to 1, and the mapping must say
// so. The allowed-addresses row expects surrounding blanks trimmed and the blank entry dropped.
// The lambda at the end turns row names into test names, so they must be unique and free of
// spaces.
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

TEST_F(PeerListReconcilerFailureTest, KeyThatIsNotA32ByteKeyEndsTheReconciliation) {
    // Three ways to miss 32 bytes: characters outside the base64 alphabet, four valid characters
    // that decode to 3 bytes, and a well-formed text one byte too long.
    for (const QString& text : {QString("not base64!"), QString("QUJD"), QString(QByteArray(33, 2).toBase64())}) {
        SCOPED_TRACE(text.toStdString());
        FakeServerPeerTable table;
        table.peers = {localPeer(1, "a")};
        // The device is already mapped, so a differing key would normally replace the stored one,
        // as in the changed-key row above. The stored key must stay as it was.
        table.mapping = {{"a", 0}};
        PeerInfo bad = listed("a", 1);
        bad.publicKey = text;
        EXPECT_FALSE(reconcile(table, {bad}));
        EXPECT_EQ(table.peers.front().publicKey, key(1));
    }
}

TEST_F(PeerListReconcilerFailureTest, EndpointsFollowOnlyWhenSomethingWasAssociated) {
    FakeServerPeerTable table;
    table.peers = {localPeer(1, "a")};
    PeerInfo keyless = listed("nokey", 0);
    // A missing key is treated differently from a malformed one: it does not end the
    // reconciliation, and the device still gets its endpoint update.
    keyless.publicKey.clear();
    ASSERT_TRUE(reconcile(table, {listed("a", 1), keyless}));
    EXPECT_EQ(table.endpointsUpdated, QStringList({"a", "nokey"}));
}

using PeerListUpdatesTest = PeerListReconcilerFailureTest;

// Answers every helper call from a thread of its own, back on the GUI thread, as the helper does away from it; while
// hold is set the calls wait. Records each call as it starts and counts those in flight at once.
class HeldHelperTable : public FakeServerPeerTable {
public:
    // Atomic because the worker threads poll it while the GUI thread clears it.
    std::atomic<bool> hold{true};
    // Filled when a call is made, not when it is answered, so it shows the order in which the code
    // under test issued its calls.
    QStringList started;
    int mostInFlight = 0;
    mutable int reads = 0;

    ~HeldHelperTable() override {
        // Must come before the joins: a worker loops until hold is cleared, so joining first would
        // wait forever.
        hold = false;
        for (auto& call : calls) call.join();
        // Answers still on their way must not outlive the table.
        QCoreApplication::sendPostedEvents();
    }
    std::vector<ConfigTypes::PeerConfig> getServerPeers() const override {
        ++reads;
        return FakeServerPeerTable::getServerPeers();
    }
    void addClientPeer(const ConfigTypes::KeyBytes& key,
                       std::function<void(const std::optional<std::string>&)> done) override {
        // The peer is added inside the answer, on the GUI thread, so peers is not touched by the
        // workers and does not change while the call is held.
        answerLater(QStringLiteral("add %1").arg(key.front()), [this, key, done] { done(add(key)); });
    }
    void removePeer(std::uint64_t index, std::function<void(bool)> done) override {
        answerLater(QStringLiteral("remove %1").arg(index), [this, index, done] { done(remove(index)); });
    }
    void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int,
                            std::function<void(bool)> done) override {
        answerLater(deviceId + " " + endpoint, [done] { done(true); });
    }

private:
    void answerLater(const QString& call, std::function<void()> answer) {
        started << call;
        // Counted up when the call is made and down just before its answer runs. A follow-up call
        // started from within the answer therefore does not count as overlapping.
        mostInFlight = std::max(mostInFlight, ++inFlight);
        calls.emplace_back([this, answer = std::move(answer)] {
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Queued, so the answer runs when the GUI thread next processes events and not on the
            // worker.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, answer] {
                    --inFlight;
                    answer();
                },
                Qt::QueuedConnection);
        });
    }

    int inFlight = 0;
    // Kept so that the destructor can join them; destroying a std::thread that is still joinable
    // terminates the program.
    std::vector<std::thread> calls;
};

PeerInfo listedAt(const QString& deviceId, std::uint8_t fill, const QString& endpoint) {
    PeerInfo peer = listed(deviceId, fill);
    peer.endpoint = endpoint;
    return peer;
}

std::vector<QString> deviceIds(const std::vector<PeerInfo>& list) {
    std::vector<QString> ids;
    for (const PeerInfo& peer : list) ids.push_back(peer.deviceId);
    return ids;
}

// Three lists arrive while the first one's new client is held in the helper: the GUI thread goes on, the first list
// ends (its add, its stale peer's removal, its mapping), the second is skipped for the third, and the third's new
// client is added before any endpoint names it. One helper call at a time throughout.
TEST_F(PeerListUpdatesTest, ListsAreAppliedInArrivalOrderWithoutHoldingTheGuiThread) {
    HeldHelperTable table;
    // Key 1 is already known, 9 is in none of the lists and so is stale, and 2 and 3 are the new
    // clients.
    table.peers = {localPeer(1, "10.8.0.2/32"), localPeer(9, "10.8.0.3/32")};
    std::vector<std::vector<QString>> applied;
    const auto record = [&](const std::vector<PeerInfo>& list) { applied.push_back(deviceIds(list)); };
    PeerListUpdates updates(table);
    {
        // Nothing else in the test body clears hold, so the waits after this scope depend on the
        // watch having released it.
        QuillmereTest::HeldCallWatch watch(table.hold);
        updates.apply({listedAt("a", 1, "198.51.100.1:1000"), listedAt("b", 2, "198.51.100.2:1000")}, record);
        updates.apply({listedAt("a", 1, "198.51.100.1:2000")}, record);
        updates.apply({listedAt("a", 1, "198.51.100.1:3000"), listedAt("b", 2, "198.51.100.2:3000"),
                       listedAt("c", 3, "198.51.100.3:3000")},
                      record);
        EXPECT_TRUE(applied.empty()) << "a list was published before its new client was added";
        EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.size() >= 2; }, 10000));
    // A published list does not mean that its endpoint calls have started, so the six calls are
    // awaited separately. The short wait after that gives a superfluous seventh call time to show
    // up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return table.started.size() >= 6; }, 10000));
    QTest::qWait(50);

    // After "add 2" the table holds 1, 9, 2, so the stale 9 is at index 1. Its removal moves b to
    // index 1, and c then lands at 2. Ports 1000 and 2000 are absent: the first two lists cause no
    // endpoint call.
    EXPECT_EQ(table.started, QStringList({"add 2", "remove 1", "add 3", "a 198.51.100.1:3000", "b 198.51.100.2:3000",
                                          "c 198.51.100.3:3000"}));
    EXPECT_EQ(table.mostInFlight, 1);
    EXPECT_EQ(applied, (std::vector<std::vector<QString>>{{"a", "b"}, {"a", "b", "c"}}));
    EXPECT_EQ(firstKeyBytes(table), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(table.mapping, (std::map<QString, std::uint64_t>{{"a", 0}, {"b", 1}, {"c", 2}}));
}

// The handler goes, as at quit or sign-out, while a new client is held in the helper: the late answer finds nothing,
// so nothing is published and no further helper call starts.
TEST_F(PeerListUpdatesTest, AnAnswerArrivingAfterTheUpdatesWentTouchesNothing) {
    HeldHelperTable table;
    table.peers = {localPeer(1, "10.8.0.2/32")};
    bool published = false;
    {
        PeerListUpdates updates(table);
        updates.apply({listedAt("a", 1, "198.51.100.1:1000"), listedAt("b", 2, "198.51.100.2:1000")},
                      [&](const std::vector<PeerInfo>&) { published = true; });
        // The add must be in flight before the scope ends, otherwise there would be no late answer
        // to test.
        ASSERT_EQ(table.started, QStringList({"add 2"}));
    }
    const int readsBefore = table.reads;
    table.hold = false;
    // The helper's own work still completes, so the table grows from one peer to two; what must
    // not happen is that PeerListUpdates acts on the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.peers.size() == 2; }, 10000)) << "the held add never answered";
    QTest::qWait(50);
    EXPECT_FALSE(published);
    EXPECT_EQ(table.reads, readsBefore) << "the late answer was applied";
    EXPECT_EQ(table.started, QStringList({"add 2"}));
    EXPECT_TRUE(table.mapping.empty());
}

}  // namespace
