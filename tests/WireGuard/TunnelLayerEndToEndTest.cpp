// The program's tunnel layer end to end: a server and a client device, each in a network namespace with a
// helper of its own, driven only through the tunnel wrapper, the configuration store and the address manager.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <QSettings>
#include <filesystem>
#include <thread>

#include "Connection/IRuntimeStatsSource.h"
#include "Connection/RuntimeStatsManager.h"
#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "RuntimeConfigExport.h"
#include "TunnelLayerDriver.h"
#include "Utils/StringUtils.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace QuillmereTest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Upper bound for the polling loops that need a WireGuard handshake, not a fixed wait: they end as
// soon as their condition holds.
constexpr auto kHandshakeLimit = 20s;
// Each tunnel id also names the directory that holds the tunnel's config.conf below the user's
// configuration directory, which the permission checks rely on.
const std::string kServerTunnel = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
const std::string kClientTunnel = "a7e4f0c2-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// Both underlay addresses lie in one /24 on lan0, so the two sides reach each other without a
// gateway. The server's address is also the host part of every endpoint given to addClient.
const std::string kServerUnderlay = "10.77.0.1";
const std::string kClientUnderlay = "10.77.0.2";
// The port a newly created server tunnel is expected to listen on. Tests put it into client
// endpoints and occupy it to force another choice, so it has to match what createTunnel writes.
constexpr int kDefaultListenPort = 33535;

std::string hostOf(const std::string& addressWithPrefix) {
    return addressWithPrefix.substr(0, addressWithPrefix.find('/'));
}

// The wg tool prints keys in base64, so raw key bytes have to be converted before its output can
// be searched for them.
std::string base64Of(const ConfigTypes::KeyBytes& key) { return ConfigTypes::bytesToBase64(key); }

// Builds two namespaces joined by a lan0 link and leaves starting the helpers to each test, since
// some need only the server side. The drivers stay null until startServerSide() or
// startClientSide() has run.
class TunnelLayerEndToEndTest : public HelperTunnelFixture {
protected:
    void SetUp() override {
        HelperTunnelFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be looked at here before namespaces are requested.
        if (IsSkipped() || HasFatalFailure()) return;
        // Created before the QSettings write below and released last in TearDown, so settings and
        // configuration files are used only while the environment exists.
        environment = std::make_unique<IsolatedAppEnvironment>();
        // Server records are saved with the store's device-mode save.
        QSettings().setValue(WireGuard::WireGuardConfigManager::kDeviceModeSettingsKey, "server");
        serverNamespace = addNamespace();
        clientNamespace = addNamespace();
        // The link has the same interface name on both ends, which is why routes on either side
        // can be matched against "lan0".
        connect(serverNamespace, "lan0", kServerUnderlay + "/24", clientNamespace, "lan0", kClientUnderlay + "/24");
    }

    // The drivers go first, because they talk to helpers that the base fixture started, and the
    // environment goes last. After a skipped SetUp the pointers are empty and reset() does
    // nothing.
    void TearDown() override {
        server.reset();
        client.reset();
        HelperTunnelFixture::TearDown();
        environment.reset();
    }

    // The helper has to be started first, because its socket path is what the driver is built
    // with. The wrapper is initialised here, so tests can create tunnels right after the call.
    void startServerSide() {
        serverHelper = startHelper(serverNamespace);
        server = std::make_unique<TunnelLayerDriver>("server-user", serverHelper.socketPath);
        ASSERT_TRUE(server->wrapper().initialize()) << server->wrapper().getLastError();
    }

    // Mirrors the server side under another user name, which gives the client configuration
    // directories of its own although both drivers live in one process.
    void startClientSide() {
        clientHelper = startHelper(clientNamespace);
        client = std::make_unique<TunnelLayerDriver>("client-user", clientHelper.socketPath);
        ASSERT_TRUE(client->wrapper().initialize()) << client->wrapper().getLastError();
    }

    // Both helpers, the server tunnel up, and a client of it connected with that key; the client's configuration.
    ConfigTypes::TunnelConfig connectClient(const ConfigTypes::KeyBytes& clientKey) {
        // Declared outside the lambda so that there is a value to return even when a step fails.
        // After a failure it may be empty or only partly used, so callers check HasFatalFailure()
        // before relying on it.
        ConfigTypes::TunnelConfig clientConfig;
        // A failed ASSERT_* executes a plain return, which a function returning a TunnelConfig
        // can't contain. The void lambda gives the macros something to leave.
        [&] {
            startServerSide();
            startClientSide();
            ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel)) << server->wrapper().getLastError();
            ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();
            clientConfig =
                server->addClient(kServerTunnel, clientKey, kServerUnderlay + ":" + std::to_string(kDefaultListenPort));
            // activateTunnel() gets only the id, so the configuration has to be in the client's
            // store under that id beforehand.
            client->store().setClientConfig(kClientTunnel, clientConfig);
            ASSERT_TRUE(client->wrapper().activateTunnel(kClientTunnel)) << client->wrapper().getLastError();
        }();
        return clientConfig;
    }

    // The one interface the helper runs in the namespace, as wg lists it.
    std::string onlyInterface(const std::string& networkNamespace) {
        // The name is passed on as a single command argument, so the newline wg prints has to go.
        // The result is empty when no interface runs, and it is one usable name only while there
        // is exactly one.
        return StringUtils::trim(runOk(networkNamespace, {"wg", "show", "interfaces"}));
    }

    std::string wgShow(const std::string& networkNamespace, const std::string& what) {
        return runOk(networkNamespace, {"wg", "show", onlyInterface(networkNamespace), what});
    }

    // Sends one ping per round and tries again until the handshake limit, because the first
    // packets may be lost while the tunnel is still negotiating. A failed ping is therefore an
    // ordinary result here, not a test failure.
    bool pingsThroughTunnel(const std::string& address) {
        return waitUntil(
            [&] {
                return run(clientNamespace, {"ping", "-c", "1", "-W", "1", address}, 5s).succeeded();
            },
            kHandshakeLimit);
    }

    // Returns 0 when stat fails, so a missing file can't pass a comparison with 0600.
    static mode_t permissionsOf(const QString& path) {
        struct stat status {};
        if (::stat(path.toLocal8Bit().constData(), &status) != 0) return 0;
        // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits:
        // 0100600 for a regular file becomes 0600.
        return status.st_mode & 07777;
    }

    std::unique_ptr<IsolatedAppEnvironment> environment;
    std::string serverNamespace;
    std::string clientNamespace;
    // Kept after the start for its process id too: tests look at the helper's children to see
    // whether a WireGuard process is running.
    Helper serverHelper;
    Helper clientHelper;
    std::unique_ptr<TunnelLayerDriver> server;
    std::unique_ptr<TunnelLayerDriver> client;
};

TEST_F(TunnelLayerEndToEndTest, ClientReachesTheServerThroughTunnelsMadeByTheTunnelLayer) {
    const auto clientKey = ConfigTypes::generatePrivateKey();
    const auto clientConfig = connectClient(clientKey);
    // The assertions inside connectClient() end only its lambda, so the test has to stop here
    // itself.
    ASSERT_FALSE(HasFatalFailure());

    const std::string serverAddress = hostOf(server->store().getServerConfig(kServerTunnel).interface.address);
    // The ping comes before the other checks because its traffic brings about the handshake. The
    // dump after << is only produced when the expectation fails.
    EXPECT_TRUE(pingsThroughTunnel(serverAddress)) << wgShow(clientNamespace, "dump");
    EXPECT_THAT(wgShow(serverNamespace, "latest-handshakes"),
                HasSubstr(base64Of(ConfigTypes::derivePublicKey(clientKey))));
    EXPECT_THAT(wgShow(serverNamespace, "listen-port"), HasSubstr(std::to_string(kDefaultListenPort)));

    // The path is put together from user, tunnel id and file name independently of the store, so
    // the check also pins where the record is saved.
    const QString serverFile = UserDataManager::getServerConfigsDirectory(server->user()) + "/" +
                               QString::fromStdString(kServerTunnel) + "/config.conf";
    const QString clientFile = UserDataManager::getClientConfigsDirectory(client->user()) + "/" +
                               QString::fromStdString(kClientTunnel) + "/config.conf";
    // Owner read and write only, since the saved configuration includes the interface's private
    // key. The check is for equality, so stricter modes fail as well.
    EXPECT_EQ(permissionsOf(serverFile), 0600u) << serverFile.toStdString();
    EXPECT_EQ(permissionsOf(clientFile), 0600u) << clientFile.toStdString();

    // The records come back from disk as a restarted program side would read them.
    WireGuard::WireGuardConfigManager restarted(std::make_shared<WireGuard::NetworkAddressManager>(), server->user());
    // This manager has an address manager of its own and shares no memory with the server's store,
    // so the one peer it finds must have been loaded from the saved record.
    ASSERT_TRUE(restarted.loadServerConfigs());
    EXPECT_EQ(restarted.getServerConfig(kServerTunnel).peers.size(), 1u);

    EXPECT_TRUE(client->wrapper().deactivateTunnel(kClientTunnel)) << client->wrapper().getLastError();
    EXPECT_TRUE(server->wrapper().deactivateTunnel(kServerTunnel)) << server->wrapper().getLastError();
    // Empty output means the interface itself is gone after deactivation, not merely its peers.
    EXPECT_EQ(StringUtils::trim(runOk(serverNamespace, {"wg", "show", "interfaces"})), "");
}

TEST_F(TunnelLayerEndToEndTest, FullTunnelClientKeepsItsEndpointOutsideTheTunnel) {
    startServerSide();
    startClientSide();
    // A client network with a gateway, which the full tunnel replaces for everything but the server's endpoint.
    runOk(clientNamespace, {"ip", "route", "add", "default", "via", kServerUnderlay});
    // The default route above is added before any activation, so the full tunnel meets a client
    // that already has a gateway.
    ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel)) << server->wrapper().getLastError();
    ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();
    auto clientConfig = server->addClient(kServerTunnel, ConfigTypes::generatePrivateKey(), kServerUnderlay + ":33535");
    // Replaces the ranges addClient() chose with all of IPv4, which is what makes this client a
    // full tunnel.
    clientConfig.peers[0].allowedIps = {"0.0.0.0/0"};
    client->store().setClientConfig(kClientTunnel, clientConfig);
    ASSERT_TRUE(client->wrapper().activateTunnel(kClientTunnel)) << client->wrapper().getLastError();
    const std::string serverAddress = hostOf(server->store().getServerConfig(kServerTunnel).interface.address);
    EXPECT_TRUE(pingsThroughTunnel(serverAddress)) << wgShow(clientNamespace, "dump");
    const std::string routes = runOk(clientNamespace, {"ip", "route"});
    EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 dev " + onlyInterface(clientNamespace)));
    EXPECT_THAT(routes, HasSubstr(kServerUnderlay + " dev lan0"));
}

TEST_F(TunnelLayerEndToEndTest, ListenPortHeldByAnotherSocketMovesTheServerToAnotherPort) {
    startServerSide();
    // The script binds the UDP port on all addresses and then sleeps, so the port stays taken for
    // the rest of the test.
    start(serverNamespace,
          {"python3", "-c",
           "import socket, time\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('0.0.0.0', " +
               std::to_string(kDefaultListenPort) +
               "))\n"
               "time.sleep(600)\n"},
          scratchDirectory() + "/port-holder.out");
    // The server may only be started once the port is really held, otherwise it could get the port
    // before python does. ss prints ports as numbers here, so the port's digits can be searched
    // for.
    ASSERT_TRUE(waitUntil(
        [&] {
            return run(serverNamespace, {"ss", "-Hlun", "sport", "=", ":" + std::to_string(kDefaultListenPort)})
                       .output.find(std::to_string(kDefaultListenPort)) != std::string::npos;
        },
        30s))
        << "a loaded machine can take seconds to start python";

    std::vector<int> announced;
    // Connected before the tunnel is created, so an announcement made during creation would be
    // counted as well.
    QObject::connect(&server->wrapper(), &WireGuard::WireGuardWrapperBase::listenPortChanged,
                     [&](const QString&, int port) { announced.push_back(port); });
    ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel));
    ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();

    // One move means one announcement. The default port is not announced, and neither are repeated
    // attempts.
    ASSERT_EQ(announced.size(), 1u);
    // Both ends of the range, 21000 and 44999, are allowed. The announced port must then agree
    // with the stored record and with the port the running interface reports.
    EXPECT_GE(announced.front(), 21000);
    EXPECT_LE(announced.front(), 44999);
    EXPECT_EQ(server->store().getServerConfig(kServerTunnel).interface.listenPort, announced.front());
    EXPECT_EQ(StringUtils::trim(wgShow(serverNamespace, "listen-port")), std::to_string(announced.front()));
}

TEST_F(TunnelLayerEndToEndTest, RefusedConfigurationLeavesNoInterfaceAndKeepsTheHelpersReason) {
    startServerSide();
    ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel));
    // A peer address that no WireGuard accepts: the helper refuses the configuration after the interface exists.
    auto record = server->store().getServerConfig(kServerTunnel);
    // The public key is a valid one, so the address, whose first number is above 255, is the only
    // thing wrong with this peer.
    ConfigTypes::PeerConfig broken;
    broken.publicKey = ConfigTypes::derivePublicKey(ConfigTypes::generatePrivateKey());
    broken.allowedIps = {"300.1.1.1/32"};
    record.peers.push_back(broken);
    // The record above is a copy, so the added peer counts only once it is written back for
    // activateTunnel() to use.
    server->store().setServerConfig(kServerTunnel, record);

    EXPECT_FALSE(server->wrapper().activateTunnel(kServerTunnel));
    EXPECT_EQ(server->wrapper().getLastError(),
              "Failed to apply configuration: Configuration failed: "
              "CONFIGURATION_FAILED");
    EXPECT_EQ(StringUtils::trim(runOk(serverNamespace, {"wg", "show", "interfaces"})), "");
    // Looks at the kernel's own list of links as well, because an interface left behind need not
    // show up in wg's output.
    EXPECT_THAT(runOk(serverNamespace, {"ip", "-o", "link"}), Not(HasSubstr("utun")));
    // Child processes end in their own time after the refusal, so their absence is polled for
    // instead of being checked once.
    EXPECT_TRUE(waitUntil([&] { return childrenOf(serverHelper.processId).empty(); }, 10s));
    // Nothing is tracked any more: there is nothing to deactivate.
    EXPECT_FALSE(server->wrapper().deactivateTunnel(kServerTunnel));
    EXPECT_EQ(server->wrapper().getLastError(), "Tunnel ID not found.");
}

TEST_F(TunnelLayerEndToEndTest, PeerChangesReachTheRunningTunnelAndALostWireGuardProcessIsNoticed) {
    startServerSide();
    ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel));
    ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();

    const auto firstKey = ConfigTypes::generatePrivateKey();
    const auto secondKey = ConfigTypes::generatePrivateKey();
    // The order of these two calls matters: the first client becomes peer 0, the index used below
    // for the endpoint change and the removal.
    const auto firstConfig = server->addClient(kServerTunnel, firstKey, kServerUnderlay + ":33535");
    server->addClient(kServerTunnel, secondKey, kServerUnderlay + ":33535");
    const std::string firstPublic = base64Of(ConfigTypes::derivePublicKey(firstKey));
    const std::string secondPublic = base64Of(ConfigTypes::derivePublicKey(secondKey));

    const std::string allowed = wgShow(serverNamespace, "allowed-ips");
    // wg prints the key, a tab and then the allowed addresses. The server must allow the same
    // address with prefix that the client was given for its interface.
    EXPECT_THAT(allowed, HasSubstr(firstPublic + "\t" + firstConfig.interface.address));
    EXPECT_THAT(allowed, HasSubstr(secondPublic));

    // Endpoint and keepalive are changed in one call on the running tunnel, and both are read back
    // from wg rather than from the store.
    ASSERT_TRUE(server->wrapper().updatePeerEndpoint(kServerTunnel, 0, kClientUnderlay + ":40000", 15))
        << server->wrapper().getLastError();
    EXPECT_THAT(wgShow(serverNamespace, "endpoints"), HasSubstr(firstPublic + "\t" + kClientUnderlay + ":40000"));
    EXPECT_THAT(wgShow(serverNamespace, "persistent-keepalive"), HasSubstr(firstPublic + "\t15"));

    // Removing index 0 must take out the first client only. The second key still being listed
    // shows that the peers were not simply all cleared.
    ASSERT_TRUE(server->wrapper().removePeer(kServerTunnel, 0)) << server->wrapper().getLastError();
    const std::string peers = wgShow(serverNamespace, "peers");
    EXPECT_THAT(peers, Not(HasSubstr(firstPublic)));
    EXPECT_THAT(peers, HasSubstr(secondPublic));

    // A passing check while the process still lives, before it is killed. It also starts the
    // health-check interval that the sleep further down waits out.
    EXPECT_TRUE(server->wrapper().checkHelperHealth());
    const auto children = childrenOf(serverHelper.processId);
    ASSERT_EQ(children.size(), 1u);
    ::kill(children.front(), SIGKILL);
    // kill() only sends the signal, so the test waits until the process has really ended before it
    // asks for the health again.
    ASSERT_TRUE(waitUntil([&] { return !isAlive(children.front()); }, 10s));

    // The first miss is forgiven; the second look, at once, reports the tunnel gone.
    std::this_thread::sleep_for(WireGuard::WireGuardWrapperWin::kHealthCheckInterval);
    EXPECT_TRUE(server->wrapper().checkHelperHealth());
    EXPECT_FALSE(server->wrapper().checkHelperHealth());
}

// The statistics engine reading the server's real tunnel through the wrapper, as the application core does.
class WrapperStatsSource : public IRuntimeStatsSource {
public:
    // Keeps a reference to the wrapper, which therefore has to outlive this source, but takes its
    // own copies of the id and the peers.
    WrapperStatsSource(WireGuard::IWireGuardWrapper& wrapper, std::string tunnelId, std::vector<PeerInfo> peers)
        : wrapper(wrapper), tunnelId(std::move(tunnelId)), peers(std::move(peers)) {}
    // Calls done before returning, despite the name, so statistics can be read straight after
    // updateStats().
    void readTunnelAsync(std::function<void(TunnelReading)> done) override {
        TunnelReading reading{std::nullopt, wrapper.getHealthCheckData(tunnelId), QDateTime(), false};
        // When the query fails, runtime stays nullopt, which keeps a missing reading apart from a
        // tunnel with zero counters.
        if (ConfigTypes::TunnelConfig running; wrapper.getRunningConfiguration(tunnelId, running))
            reading.runtime = std::move(running);
        done(reading);
    }
    std::vector<PeerInfo> accountPeers() override { return peers; }

private:
    WireGuard::IWireGuardWrapper& wrapper;
    std::string tunnelId;
    std::vector<PeerInfo> peers;
};

TEST_F(TunnelLayerEndToEndTest, RuntimeQueriesSeeRealTrafficHandshakesAndHealthChecks) {
    const auto clientKey = ConfigTypes::generatePrivateKey();
    const auto clientConfig = connectClient(clientKey);
    ASSERT_FALSE(HasFatalFailure());
    const std::string serverAddress = hostOf(server->store().getServerConfig(kServerTunnel).interface.address);
    const std::string clientAddress = hostOf(clientConfig.interface.address);
    ASSERT_TRUE(pingsThroughTunnel(serverAddress)) << wgShow(clientNamespace, "dump");

    // The client's health-check datagram to the server's responder, through the tunnel.
    const std::string probe = "printf HEALTH_CHECK_1 > /dev/udp/" + serverAddress + "/7777";
    std::string health;
    // The probe is a UDP datagram and may be lost, so it is sent again in each round until the
    // server lists the client as a source.
    EXPECT_TRUE(waitUntil(
        [&] {
            runOk(clientNamespace, {"bash", "-c", probe});
            health = server->wrapper().getHealthCheckData(kServerTunnel);
            // The closing quote is part of the search, so an address ending in .2 isn't found in
            // one ending in .20.
            return health.find("\"sourceIP\":\"" + clientAddress + "\"") != std::string::npos;
        },
        kHandshakeLimit))
        << health;

    PeerInfo device;
    device.deviceId = "client-device";
    device.publicKey = QString::fromStdString(base64Of(ConfigTypes::derivePublicKey(clientKey)));
    // The device is described by its address inside the tunnel, without the prefix length, which
    // is also the form in which health checks name their source.
    device.endpoint = QString::fromStdString(clientAddress);
    WrapperStatsSource source(server->wrapper(), kServerTunnel, {device});
    QDateTime now = QDateTime::currentDateTime();
    // The manager reads the time through this lambda, so changing now moves its clock without
    // waiting.
    RuntimeStatsManager stats(&source, nullptr, [&] { return now; });
    stats.setHealthCheckTimeout(120);
    stats.updateStats();
    const auto first = stats.getClientStats("client-device");
    EXPECT_GT(first.rxBytes, 0u);
    EXPECT_GT(first.txBytes, 0u);
    ASSERT_TRUE(first.lastHandshake.isValid());
    EXPECT_LT(std::llabs(first.lastHandshake.secsTo(now)), 120) << "the handshake was made by this test";
    // rfind with position 0 only matches at the start. The port is left open because the client's
    // socket chooses it.
    EXPECT_EQ(first.endpoint.toStdString().rfind(kClientUnderlay + ":", 0), 0u) << first.endpoint.toStdString();
    EXPECT_EQ(first.connectionType, ConnectionStats::LocalNetwork);
    EXPECT_TRUE(first.isConnected);
    EXPECT_TRUE(first.lastHealthCheck.isValid()) << "the helper's health-check data reached the device";

    runOk(clientNamespace, {"ping", "-c", "3", "-i", "0.2", "-s", "1000", serverAddress});
    // The clock moves by exactly two seconds whatever the pings took, so the expected rate is
    // exact: 3600 more bytes would give 1800 per second.
    now = now.addSecs(2);
    stats.updateStats();
    const auto second = stats.getClientStats("client-device");
    // Three pings of 1000 payload bytes make at least 3000 received bytes. Headers and encryption
    // only add to that, hence a lower bound.
    EXPECT_GE(second.rxBytes, first.rxBytes + 3000);
    EXPECT_DOUBLE_EQ(second.rxRate, static_cast<double>(second.rxBytes - first.rxBytes) / 2.0);
    EXPECT_GT(second.txRate, 0.0);

    ConfigTypes::TunnelConfig running;
    ASSERT_TRUE(server->wrapper().getRunningConfiguration(kServerTunnel, running));
    const std::string exported =
        RuntimeConfigExport::format("server", kServerTunnel, running, std::chrono::system_clock::now()).toStdString();
    // The handshake is recent because this test caused it, so the one peer must be marked and
    // counted as active.
    EXPECT_THAT(exported, HasSubstr("seconds ago) [ACTIVE]"));
    EXPECT_THAT(exported, HasSubstr("Active Peers (handshake < 5 min): 1 / 1"));
    const auto serverKey = server->store().getServerConfig(kServerTunnel).interface.privateKey;
    // The exported text is meant to be readable by others, so the server's private key must not
    // appear in it, although the configuration comes from a tunnel that uses it.
    EXPECT_THAT(exported, Not(HasSubstr(base64Of(serverKey))));
}

}  // namespace
}  // namespace QuillmereTest
