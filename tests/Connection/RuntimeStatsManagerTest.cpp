// The server's statistics engine on a fake clock: rates per connection, history, health-check data,
// health classification, endpoint classification and formatting.
#include <gmock/gmock.h>

#include <QSet>
#include <QSignalSpy>
#include <map>
#include <optional>
#include <utility>

#include "Connection/IHealthAnalytics.h"
#include "Connection/IRuntimeStatsSource.h"
#include "Connection/RuntimeStatsManager.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// A key of 32 equal bytes, the length of a WireGuard key, so that a test can name a key by one
// small number.
ConfigTypes::KeyBytes keyBytes(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }
// The same key in base64, the form the account's peer list carries; the running configuration
// holds the raw bytes. A device and its tunnel peer belong together when these two forms agree.
QString keyText(std::uint8_t fill) { return QString::fromStdString(ConfigTypes::bytesToBase64(keyBytes(fill))); }

// Feeds the manager from plain fields that a test changes between updates. The answer is given
// inside readTunnelAsync, so a test can check the figures as soon as updateStats returns. A device
// has two records, one in peers and one in runtime->peers, joined by the public key.
class FakeStatsSource : public IRuntimeStatsSource {
public:
    void readTunnelAsync(std::function<void(TunnelReading)> done) override {
        // A busy tunnel sets the last flag. That differs from a missing runtime with the flag
        // clear, which means that there is no running configuration; the manager keeps old figures
        // for the first and drops them for the second.
        if (unread) return done({std::nullopt, {}, {}, true});
        done({runtime, health, {}, false});
    }
    std::vector<PeerInfo> accountPeers() override { return peers; }
    std::map<std::string, ConfigTypes::OpenedPath> openedPaths() override { return opened; }

    // tunnelAddress: the client's address inside the tunnel, its /32 in the running configuration.
    void addDevice(const QString& id, std::uint8_t key, const QString& endpoint = {},
                   const std::string& tunnelAddress = {}) {
        PeerInfo peer;
        peer.deviceId = id;
        peer.name = "Device " + id;
        peer.publicKey = keyText(key);
        peer.endpoint = endpoint;
        peers.push_back(peer);
        ConfigTypes::PeerConfig tunnelPeer;
        tunnelPeer.publicKey = keyBytes(key);
        tunnelPeer.rxBytes = 0;
        tunnelPeer.txBytes = 0;
        // The LAN range comes first on purpose: finding the client's own address takes a look past
        // the first entry to the /32. Without a tunnelAddress the peer has no allowed addresses,
        // and no health check can be matched to it by address.
        if (!tunnelAddress.empty()) tunnelPeer.allowedIps = {"192.168.50.0/24", tunnelAddress + "/32"};
        // Dereferences runtime, so devices have to be added before a test resets it.
        runtime->peers.push_back(tunnelPeer);
    }

    // The reference points into the vector and is good only until the next addDevice, which may
    // move the elements. An unknown key throws, so a mistyped number ends the test instead of
    // changing nothing.
    ConfigTypes::PeerConfig& tunnelPeer(std::uint8_t key) {
        for (auto& peer : runtime->peers)
            if (peer.publicKey == keyBytes(key)) return peer;
        throw std::logic_error("no such tunnel peer");
    }

    // These are totals since the tunnel peer began, not increments; the manager derives rates from
    // the difference between two updates.
    void setCounters(std::uint8_t key, std::uint64_t rx, std::uint64_t tx) {
        tunnelPeer(key).rxBytes = rx;
        tunnelPeer(key).txBytes = tx;
    }

    // The device reconnects with a fresh key pair: a new tunnel peer with counters of its own.
    void replaceKey(const QString& id, std::uint8_t oldKey, std::uint8_t newKey, std::uint64_t rx) {
        // Both records change together, otherwise the device would lose its tunnel peer and look
        // offline instead of reconnected. The rx argument is used for both counters.
        for (auto& peer : peers)
            if (peer.deviceId == id) peer.publicKey = keyText(newKey);
        tunnelPeer(oldKey).publicKey = keyBytes(newKey);
        setCounters(newKey, rx, rx);
    }

    // Starts as an empty configuration rather than nullopt, so that addDevice has something to
    // append to.
    std::optional<ConfigTypes::TunnelConfig> runtime = ConfigTypes::TunnelConfig{};
    std::string health = "{\"healthChecks\":[]}";
    std::vector<PeerInfo> peers;
    // Keyed by the peer's public key in base64, as keyText gives it.
    std::map<std::string, ConfigTypes::OpenedPath> opened;
    bool unread = false;
};

// Each report as one line: the event, then its arguments in order.
class RecordingHealthAnalytics : public IHealthAnalytics {
public:
    // Connection ids are kept apart from the report lines, because the manager makes them up and a
    // test cannot write them into its expected text.
    void trackConnectionDegraded(const QString& connectionId, const QString& fromState, const QString& toState,
                                 const QString& serverIP) override {
        record(connectionId, {"degraded", fromState, toState, serverIP});
    }
    void trackConnectionHealthFailure(const QString& connectionId, qint32 consecutiveFailedChecks,
                                      qint32 maxFailedChecks, const QString& previousState, qint64 bytesSent,
                                      qint64 bytesReceived, const QString& serverIP, double lastLatencyMs,
                                      double timeSinceLastCheckSeconds) override {
        // QString::number drops a trailing ".0", so a latency of -1.0 is recorded as "-1" and
        // 121.0 seconds as "121".
        record(connectionId, {"failure", QString::number(consecutiveFailedChecks), QString::number(maxFailedChecks),
                              previousState, QString::number(bytesSent), QString::number(bytesReceived), serverIP,
                              QString::number(lastLatencyMs), QString::number(timeSinceLastCheckSeconds)});
    }
    void trackConnectionRecovered(const QString& connectionId, const QString& fromState, const QString& toState,
                                  const QString& serverIP) override {
        record(connectionId, {"recovered", fromState, toState, serverIP});
    }
    void trackConnectionHealthRestored(const QString& connectionId, const QString& previousState,
                                       const QString& currentState, const QString& serverIP,
                                       double lastLatencyMs) override {
        record(connectionId, {"restored", previousState, currentState, serverIP, QString::number(lastLatencyMs)});
    }

    // Empties the list while returning it, so that each step of a test sees just the reports made
    // since the last call.
    QStringList takeReports() { return std::exchange(reports, {}); }
    // A set, so its size tells how many different connections were reported: one entry means that
    // all reports shared an id.
    QSet<QString> connectionIds;

private:
    void record(const QString& connectionId, const QStringList& report) {
        connectionIds.insert(connectionId);
        reports.append(report.join(' '));
    }
    QStringList reports;
};

class RuntimeStatsManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { IsolatedAppEnvironment::ensureCoreApplication(); }

    // Moves time for the manager too, as its clock is a lambda that reads current. Nothing happens
    // by itself when time moves; a test has to call updateStats or checkConnectionStates
    // afterwards.
    void advanceMs(qint64 ms) { current = current.addMSecs(ms); }

    // A copy: the manager hands out its stats by value, and a reference into them would outlive them.
    ConnectionStats device(const QString& id) {
        for (const auto& each : manager.getServerStats().devices)
            if (each.deviceId == id) return each;
        throw std::logic_error("device not listed");
    }

    // The time stamp is worked out from the clock at the moment of the call, so build the text
    // after advancing time. With current at 1'800'000'000 and an age of 5, lastHealthCheck is
    // 1'799'999'995.
    QString healthJson(const QString& sourceIp, qint64 ageSeconds) const {
        return QStringLiteral("{\"sourceIP\":\"%1\",\"lastHealthCheck\":%2,\"ageSeconds\":%3,\"healthCheckCount\":4}")
            .arg(sourceIp)
            .arg(current.toSecsSinceEpoch() - ageSeconds)
            .arg(ageSeconds);
    }

    QDateTime current = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    FakeStatsSource source;
    // Declared last because it uses the two members above: it holds a pointer to source and reads
    // current through its clock. Members are destroyed in reverse order, so the manager goes
    // first.
    RuntimeStatsManager manager{&source, nullptr, [this] { return current; }};
};

TEST_F(RuntimeStatsManagerTest, RatesComeFromTheSameConnectionsPreviousSample) {
    source.addDevice("phone", 0x01);
    source.addDevice("laptop", 0x02);
    source.setCounters(0x01, 10'000, 500);
    source.setCounters(0x02, 90'000, 0);
    manager.updateStats();
    EXPECT_EQ(device("phone").rxRate, 0.0) << "the first update has nothing to compare with";

    advanceMs(2000);
    source.setCounters(0x01, 14'000, 1'500);
    source.setCounters(0x02, 96'000, 0);
    manager.updateStats();
    // 4,000 bytes more in 2 seconds give 2,000 per second, and the 1,000 sent give 500. The
    // laptop's 6,000 give 3,000, so the server's rate is 5,000, while its total is 14,000 +
    // 96,000.
    EXPECT_DOUBLE_EQ(device("phone").rxRate, 2000.0);
    EXPECT_DOUBLE_EQ(device("phone").txRate, 500.0);
    EXPECT_DOUBLE_EQ(device("laptop").rxRate, 3000.0);
    EXPECT_DOUBLE_EQ(manager.getServerStats().rxRate, 5000.0);
    EXPECT_EQ(manager.getServerStats().totalRxBytes, 110'000u);

    // The list order changes: each device is still measured against its own sample.
    std::swap(source.peers[0], source.peers[1]);
    // Samples matched by list position would now set the phone's 15,000 bytes against the laptop's
    // 96,000. Matched by connection, the steps are 1,000 and 100 bytes in one second.
    advanceMs(1000);
    source.setCounters(0x01, 15'000, 1'500);
    source.setCounters(0x02, 96'100, 0);
    manager.updateStats();
    EXPECT_DOUBLE_EQ(device("phone").rxRate, 1000.0);
    EXPECT_DOUBLE_EQ(device("laptop").rxRate, 100.0);
}

TEST_F(RuntimeStatsManagerTest, ADeviceBackWithAnotherKeyIsANewConnection) {
    source.addDevice("phone", 0x01);
    source.setCounters(0x01, 1'000, 1'000);
    manager.updateStats();
    advanceMs(1000);
    source.setCounters(0x01, 2'000, 2'000);
    manager.updateStats();
    ASSERT_EQ(manager.getDeviceHistory("phone").size(), 2u);

    // Same device id, new tunnel peer whose counters already exceed the old one's.
    advanceMs(1000);
    // The counter rises from 2,000 to 500,000, a step that would pass as a believable rate of
    // 498,000 bytes per second. Only the changed key shows that the two samples do not belong
    // together.
    source.replaceKey("phone", 0x01, 0x09, 500'000);
    manager.updateStats();
    EXPECT_EQ(device("phone").rxRate, 0.0) << "measured against the old connection's counters";
    EXPECT_EQ(device("phone").txRate, 0.0);
    const auto history = manager.getDeviceHistory("phone");
    ASSERT_EQ(history.size(), 1u) << "the old connection's samples would give consumers a false rate";
    EXPECT_EQ(history[0].rxBytes, 500'000u);

    advanceMs(1000);
    // The first sample under the new key has become the baseline: 1,000 bytes more in one second.
    source.setCounters(0x09, 501'000, 500'000);
    manager.updateStats();
    EXPECT_DOUBLE_EQ(device("phone").rxRate, 1000.0);
}

TEST_F(RuntimeStatsManagerTest, ABusyTunnelKeepsTheLastFiguresForAFewReadsOnly) {
    source.addDevice("phone", 0x01);
    source.setCounters(0x01, 10'000, 500);
    manager.updateStats();
    // Created after the first good update, so it counts only signals sent during the unread
    // period.
    QSignalSpy updates(&manager, &RuntimeStatsManager::statsUpdated);

    source.unread = true;
    // Exactly as many failed reads as the manager tolerates. Each must leave the old figures in
    // place and send no statsUpdated; the one after the loop goes past the limit and clears the
    // list.
    for (int read = 0; read < RuntimeStatsManager::kUnreadReadingsKept; ++read) {
        advanceMs(1000);
        manager.updateStats();
        EXPECT_EQ(device("phone").rxBytes, 10'000u) << "read " << read;
    }
    EXPECT_EQ(updates.count(), 0);
    advanceMs(1000);
    manager.updateStats();
    EXPECT_TRUE(manager.getServerStats().devices.empty()) << "a tunnel that stays unreadable lists nobody";

    // One good read is enough to bring the device back, with no need to wait out another period.
    source.unread = false;
    manager.updateStats();
    EXPECT_EQ(device("phone").rxBytes, 10'000u);
}

TEST_F(RuntimeStatsManagerTest, ImplausibleDeltasGiveNoRate) {
    source.addDevice("phone", 0x01);
    source.setCounters(0x01, 5'000, 5'000);
    manager.updateStats();

    // 4,000 bytes in a tenth of a second would extrapolate to 40,000 per second; the interval is
    // refused before the size of the step matters.
    advanceMs(100);
    source.setCounters(0x01, 9'000, 9'000);
    manager.updateStats();
    EXPECT_EQ(device("phone").rxRate, 0.0) << "100 ms is too short to measure";

    advanceMs(1000);
    // From 9,000 down to 100. The counters are unsigned, so a plain subtraction would wrap round
    // to a huge number.
    source.setCounters(0x01, 100, 100);
    manager.updateStats();
    EXPECT_EQ(device("phone").rxRate, 0.0) << "a counter that went down is a restarted tunnel";

    advanceMs(1000);
    // One byte more than 10 GiB (10,737,418,240) in one second. This also shows that a refused
    // sample still becomes the baseline: measured from the earlier 9,000, the step would fall
    // below the limit and give a rate.
    source.setCounters(0x01, 100 + 10737418241ull, 100);
    manager.updateStats();
    EXPECT_EQ(device("phone").rxRate, 0.0) << "above 10 GiB/s";
}

TEST_F(RuntimeStatsManagerTest, HistoryKeepsThreeHundredSamplesOfFiveMinutes) {
    source.addDevice("phone", 0x01);
    // 301 updates half a second apart span only 150 seconds, so the limit on the number of samples
    // is what applies here, not their age. The sample with 0 bytes is dropped, and the one with
    // 1,000 becomes the oldest.
    for (int update = 0; update < 301; ++update) {
        source.setCounters(0x01, 1000u * update, 0);
        manager.updateStats();
        advanceMs(500);
    }
    auto history = manager.getDeviceHistory("phone");
    ASSERT_EQ(history.size(), 300u);
    EXPECT_EQ(history.front().rxBytes, 1000u);

    // Together with the loop's last half second, the newest old sample is now 301.5 seconds old,
    // so only the one taken by this update is left.
    advanceMs(301'000);
    manager.updateStats();
    history = manager.getDeviceHistory("phone");
    ASSERT_EQ(history.size(), 1u) << "samples older than 300 s are pruned";
}

TEST_F(RuntimeStatsManagerTest, DuplicateDeviceAndMissingTunnelPeer) {
    source.addDevice("phone", 0x01);
    // The same device listed twice has to give one row, while a device without a tunnel peer still
    // gets a row, shown as not connected. Three entries therefore make two devices.
    source.peers.push_back(source.peers.front());
    PeerInfo offline;
    offline.deviceId = "offline";
    offline.publicKey = keyText(0x05);
    source.peers.push_back(offline);
    // No health check is involved here: a handshake 119 seconds old is recent enough on its own to
    // count as connected.
    source.tunnelPeer(0x01).lastHandshakeTimeSec = current.toSecsSinceEpoch() - 119;
    source.tunnelPeer(0x01).endpoint = "192.168.1.5:51820";
    manager.updateStats();
    const auto stats = manager.getServerStats();
    ASSERT_EQ(stats.devices.size(), 2u);
    EXPECT_TRUE(device("phone").isConnected);
    EXPECT_EQ(device("phone").connectionType, ConnectionStats::LocalNetwork);
    EXPECT_FALSE(device("offline").isConnected);
    EXPECT_EQ(device("offline").connectionType, ConnectionStats::Unknown);
    EXPECT_EQ(stats.connectedDevices, 1);

    // Unlike a busy tunnel, a tunnel that was read and found not running clears the list at once.
    source.runtime.reset();
    manager.updateStats();
    EXPECT_TRUE(manager.getServerStats().devices.empty()) << "no running configuration, no devices";
}

// A path the server opened itself, as its stored record keeps it, is named by how it was opened, not by the look of
// its address, while the device's peer stays where the server pointed it; once it moves, the address speaks again,
// except where it cannot tell a new direct connection from a traversed one.
TEST_F(RuntimeStatsManagerTest, ThePathTheServerOpenedNamesTheConnectionWhileThePeerStaysThere) {
    using Method = ConfigTypes::OpenedPath::Method;
    const ConfigTypes::OpenedPath traversed{Method::NatTraversal, "198.51.100.4:45000"};
    // The relay has a private address, so judged by its look alone it would be taken for the local
    // network.
    const ConfigTypes::OpenedPath relay{Method::Relay, "10.20.0.1:40002"};
    // The first two cases have no opened path and show what the address alone gives. The next two
    // sit exactly at the opened endpoint, and the last three have left it. A changed port is
    // already a move: 45001 instead of 45000 no longer counts as the traversed mapping, and gives
    // Unknown because a direct connection could look the same.
    const struct {
        const char* name;
        const char* endpoint;
        std::optional<ConfigTypes::OpenedPath> opened;
        ConnectionStats::ConnectionType expected;
    } cases[] = {
        {"a LAN address", "192.168.1.5:51820", std::nullopt, ConnectionStats::LocalNetwork},
        {"a public address", "198.51.100.4:45000", std::nullopt, ConnectionStats::Internet},
        {"at the traversed mapping", "198.51.100.4:45000", traversed, ConnectionStats::NatTraversal},
        {"at the relay, a private address", "10.20.0.1:40002", relay, ConnectionStats::Relay},
        {"moved from the traversed mapping to another public one", "198.51.100.4:45001", traversed,
         ConnectionStats::Unknown},
        {"moved from the traversed mapping into the LAN", "192.168.1.5:51820", traversed,
         ConnectionStats::LocalNetwork},
        {"moved from the relay to a public address", "198.51.100.4:45000", relay, ConnectionStats::Internet},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A source and a manager of its own for each case, so that no connection is carried over
        // from the case before.
        FakeStatsSource tunnel;
        RuntimeStatsManager stats(&tunnel, nullptr, [this] { return current; });
        tunnel.addDevice("phone", 0x01);
        tunnel.addDevice("laptop", 0x02);
        // Both devices get the same recent handshake and the same endpoint, so the opened path is
        // the one thing that sets them apart.
        for (const std::uint8_t key : {0x01, 0x02}) {
            tunnel.tunnelPeer(key).lastHandshakeTimeSec = current.toSecsSinceEpoch() - 5;
            tunnel.tunnelPeer(key).endpoint = each.endpoint;
        }
        // Stored under the phone's key alone. The laptop must still be named by its address, which
        // shows that the path is looked up by peer and not by endpoint.
        if (each.opened) tunnel.opened.emplace(keyText(0x01).toStdString(), *each.opened);
        stats.updateStats();
        const auto devices = stats.getServerStats().devices;
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].connectionType, each.expected);
        EXPECT_EQ(devices[1].connectionType, RuntimeStatsManager::connectionTypeForEndpoint(each.endpoint))
            << "another device at the same address";
    }
}

TEST_F(RuntimeStatsManagerTest, HealthCheckDataMarksTheDeviceOfThatTunnelAddress) {
    // The probes come through the tunnel, so their source is a client's tunnel address; the public endpoints
    // here hold the same digits to show that they play no part.
    source.addDevice("a", 0x01, "10.8.0.12:51820", "10.8.0.12");
    source.addDevice("b", 0x02, "10.8.0.1:51820", "10.8.0.2");
    source.addDevice("c", 0x03, "203.0.113.5:51820", "10.8.0.1");
    manager.setHealthCheckTimeout(120);
    QSignalSpy changes(&manager, &RuntimeStatsManager::connectionStateChanged);
    source.health = "{\"healthChecks\":[" + healthJson("10.8.0.1", 5).toStdString() + "," +
                    healthJson("10.9.9.9", 5).toStdString() + "," + healthJson("10.8.0.12", 0).toStdString() + "]}";
    manager.updateStats();
    EXPECT_TRUE(device("a").isConnected);
    EXPECT_FALSE(device("b").isConnected) << "its public endpoint holds 10.8.0.1, its tunnel address is 10.8.0.2";
    EXPECT_TRUE(device("c").isConnected);
    EXPECT_EQ(device("a").lastHealthCheck, current.addSecs(0));
    EXPECT_EQ(device("c").lastHealthCheck, current.addSecs(-5));
    // One signal each for a and c; b was never connected, so it has nothing to announce.
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(manager.getServerStats().connectedDevices, 2) << "the card counts what the rows show";

    // A bad number ends the step; what came before it stays.
    advanceMs(1000);
    // The number that cannot be read stands in the entry of a itself, and the entry before it
    // lacks a sourceIP. Neither these nor the texts below may disconnect a device that is already
    // connected.
    manager.applyHealthCheckData(
        "{\"healthChecks\":[{\"sourceIP\":\"10.8.0.1\",\"lastHealthCheck\":0},"
        "{\"lastHealthCheck\":99},{\"sourceIP\":\"10.8.0.12\",\"lastHealthCheck\":x}]}");
    EXPECT_TRUE(device("a").isConnected);
    manager.applyHealthCheckData("garbage{[");
    manager.applyHealthCheckData("");
    EXPECT_TRUE(device("a").isConnected);
}

// WireGuard renews a handshake only every two minutes of traffic: past that age, health checks heard within their
// time-out keep the device connected and counted, and its state is not announced again at every reading.
TEST_F(RuntimeStatsManagerTest, HealthChecksKeepADeviceConnectedPastItsHandshakesAge) {
    source.addDevice("a", 0x01, "192.0.2.7:51820", "10.8.0.7");
    // No longer recent enough to count as connected by itself, so what keeps the device connected
    // below is the health check.
    source.tunnelPeer(0x01).lastHandshakeTimeSec = current.toSecsSinceEpoch() - 200;
    manager.setHealthCheckTimeout(120);
    QSignalSpy changes(&manager, &RuntimeStatsManager::connectionStateChanged);
    for (int reading = 0; reading < 3; ++reading) {
        // Built anew in each round, so the check is always 2 seconds old while the handshake ages
        // from 200 to 202 seconds.
        source.health = "{\"healthChecks\":[" + healthJson("10.8.0.7", 2).toStdString() + "]}";
        manager.updateStats();
        EXPECT_TRUE(device("a").isConnected) << reading;
        EXPECT_EQ(manager.getServerStats().connectedDevices, 1) << reading;
        advanceMs(1000);
    }
    // If each rebuild first judged the device by its handshake and then corrected that by the
    // health check, the signal would be sent again at every reading.
    EXPECT_EQ(changes.count(), 1) << "announced connected once, not at every reading";
}

// The time since the last health check, with the state and the connected flag expected once the
// manager has looked at it.
struct HealthCase {
    qint64 ageSeconds;
    ConnectionStats::HealthState state;
    bool connectedAfter;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter, so a failing case
// reads "121s" rather than a dump of bytes.
void PrintTo(const HealthCase& value, std::ostream* out) { *out << value.ageSeconds << "s"; }

// The fixture already derives from Test, so only the parameter interface is added; deriving from
// TestWithParam would bring in a second Test base.
class HealthClassificationTest : public RuntimeStatsManagerTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthClassificationTest, AgeOfTheLastHealthCheckDecidesTheState) {
    source.addDevice("a", 0x01, "192.0.2.7:51820", "10.8.0.7");
    manager.setHealthCheckTimeout(120);
    source.health = "{\"healthChecks\":[" + healthJson("10.8.0.7", 0).toStdString() + "]}";
    manager.updateStats();
    ASSERT_TRUE(device("a").isConnected);

    // The device has just been heard, at age 0, so the advance is exactly the age that
    // checkConnectionStates will see.
    advanceMs(GetParam().ageSeconds * 1000);
    // Created after the device came up, so the signal for connecting is not counted; only a drop
    // to disconnected adds one.
    QSignalSpy changes(&manager, &RuntimeStatsManager::connectionStateChanged);
    manager.checkConnectionStates();
    EXPECT_EQ(device("a").healthState, GetParam().state);
    EXPECT_EQ(device("a").isConnected, GetParam().connectedAfter);
    EXPECT_EQ(changes.count(), GetParam().connectedAfter ? 0 : 1);

    // The state survives the next rebuild, so a repeated failure is counted, not rediscovered.
    source.health = "{\"healthChecks\":[]}";
    // The rebuild gets no health checks and the peer has no handshake set, so the state can come
    // only from what the manager remembered about the connection.
    manager.updateStats();
    EXPECT_EQ(device("a").healthState, GetParam().state);
}

// Values on both sides of the two limits for a time-out of 120 seconds: up to half of it, 60, is
// healthy, 61 to 120 is suspicious but still connected, and 121 is failed.
INSTANTIATE_TEST_SUITE_P(TimeoutOf120, HealthClassificationTest,
                         ::testing::Values(HealthCase{60, ConnectionStats::Healthy, true},
                                           HealthCase{61, ConnectionStats::Suspicious, true},
                                           HealthCase{120, ConnectionStats::Suspicious, true},
                                           HealthCase{121, ConnectionStats::Failed, false}));

// One device through every kind of health change: each step's reports, in order, under one connection id.
TEST_F(RuntimeStatsManagerTest, HealthChangesAreReportedUnderTheConnectionsId) {
    RecordingHealthAnalytics analytics;
    manager.setHealthAnalytics(&analytics);
    manager.setHealthCheckTimeout(120);
    source.addDevice("a", 0x01, "192.0.2.7:51820", "10.8.0.7");
    source.setCounters(0x01, 7000, 3000);
    source.health = "{\"healthChecks\":[" + healthJson("10.8.0.7", 0).toStdString() + "]}";
    manager.updateStats();
    // From here on a health check arrives only through onHealthCheckReceived, and the rebuild at
    // the end of the test does not hear the first one again.
    source.health = "{\"healthChecks\":[]}";
    const QString endpoint = "192.0.2.7:51820";
    // Steps build on each other, so their order matters. Ages run 60, 61, then 0 after a check,
    // 121, 61 after another check, 121 and 0. A failure line gives the failed checks so far and
    // the maximum, the previous state, bytes sent (3000) and received (7000), the endpoint, the
    // latency and the seconds since the last check. The second failure counts 2, because coming
    // back as merely suspicious does not reset the count.
    const struct {
        const char* step;
        qint64 advanceSeconds;
        bool healthCheckFirst;
        QStringList reports;
    } steps[] = {
        {"stays healthy", 60, false, {}},
        {"healthy to suspicious", 1, false, {"degraded healthy suspicious " + endpoint}},
        {"suspicious to healthy", 0, true, {"recovered suspicious healthy " + endpoint}},
        {"healthy to failed",
         121,
         false,
         {"degraded healthy failed " + endpoint, "failure 1 3 healthy 3000 7000 " + endpoint + " -1 121"}},
        {"failed to suspicious", 61, true, {"restored failed suspicious " + endpoint + " -1"}},
        {"suspicious to failed", 60, false, {"failure 2 3 suspicious 3000 7000 " + endpoint + " -1 121"}},
        {"failed to healthy",
         0,
         true,
         {"recovered failed healthy " + endpoint, "restored failed healthy " + endpoint + " -1"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        // The check is received before time moves, so advanceSeconds becomes its age: 61 seconds
        // turn a failed device into a suspicious one, and 0 makes it healthy.
        if (step.healthCheckFirst) manager.onHealthCheckReceived("a");
        advanceMs(step.advanceSeconds * 1000);
        manager.checkConnectionStates();
        // Joined into one text, so a missing, extra or reordered report fails the step. An empty
        // list expects silence.
        EXPECT_EQ(analytics.takeReports().join('\n').toStdString(), step.reports.join('\n').toStdString());
    }
    ASSERT_EQ(analytics.connectionIds.size(), 1);
    EXPECT_EQ(*analytics.connectionIds.begin(), device("a").connectionId);
    EXPECT_FALSE(device("a").connectionId.isEmpty());

    // The device back with another key is a new connection with an id of its own.
    const QString before = device("a").connectionId;
    source.replaceKey("a", 0x01, 0x02, 0);
    manager.updateStats();
    EXPECT_FALSE(device("a").connectionId.isEmpty());
    EXPECT_NE(device("a").connectionId, before);
}

TEST(RuntimeStatsClassificationTest, PrivateAddressesAndEndpointKinds) {
    const std::vector<std::pair<const char*, bool>> hosts = {
        {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false}, {"FD12::1", true},
        {"fe80::1%12", true}, {"127.5.5.5", true},      {"8.8.8.8", false},    {"::1", true},
        {"169.254.1.1", true}};
    for (const auto& [host, expected] : hosts) EXPECT_EQ(RuntimeStatsManager::isPrivateAddress(host), expected) << host;

    EXPECT_EQ(RuntimeStatsManager::connectionTypeForEndpoint("192.168.1.5:51820"), ConnectionStats::LocalNetwork);
    // The brackets and the port have to be removed before the address is judged. An address
    // without a port, such as fe80::1 below, must not lose its last group as if that were one.
    EXPECT_EQ(RuntimeStatsManager::connectionTypeForEndpoint("[2001:db8::1]:51820"), ConnectionStats::Internet);
    EXPECT_EQ(RuntimeStatsManager::connectionTypeForEndpoint(""), ConnectionStats::Unknown);
    EXPECT_EQ(RuntimeStatsManager::connectionTypeForEndpoint("fe80::1"), ConnectionStats::LocalNetwork);
    EXPECT_EQ(RuntimeStatsManager::connectionTypeForEndpoint("203.0.113.9:51820"), ConnectionStats::Internet);
}

TEST_F(RuntimeStatsManagerTest, Formatting) {
    EXPECT_EQ(RuntimeStatsManager::formatRate(1536), "1.5 KB/s");
    EXPECT_EQ(RuntimeStatsManager::formatRate(1023), "1023.0 B/s");
    // Rates stop at GB, so 1024 GB/s is not turned into TB, whereas byte totals below go on to TB:
    // 1536 GB become 1.5 TB.
    EXPECT_EQ(RuntimeStatsManager::formatRate(1024.0 * 1024 * 1024 * 1024), "1024.0 GB/s");
    EXPECT_EQ(RuntimeStatsManager::formatBytes(0), "0.0 B");
    EXPECT_EQ(RuntimeStatsManager::formatBytes(1536ull * 1024 * 1024 * 1024), "1.5 TB");
    // Called on the manager because the duration runs from the given time to the manager's own
    // clock. A null time gives zero.
    EXPECT_EQ(manager.formatDuration(QDateTime()), "00:00:00");
    EXPECT_EQ(manager.formatDuration(current.addSecs(-59)), "00:00:59");
    // 90,061 seconds are 25 hours, 1 minute and 1 second; the hours go on past 24 instead of
    // turning into days.
    EXPECT_EQ(manager.formatDuration(current.addSecs(-90061)), "25:01:01");
    // A number that matches no health state gets a name too, instead of failing.
    EXPECT_EQ(RuntimeStatsManager::healthStateName(7), "unknown");
}

}  // namespace
