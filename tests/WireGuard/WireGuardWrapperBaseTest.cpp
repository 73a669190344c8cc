/*
 * Exercises the tunnel logic of WireGuardWrapperBase without a real helper process.
 * ScriptedWrapper overrides the platform hooks, notes their calls as short strings and gives
 * answers that a test can replace, while the config store and address manager behind it are the
 * real classes. A test puts a tunnel record into the store, drives the wrapper's public methods,
 * then compares the recorded calls, the stored record, the last error and the log. The record has
 * to exist before activation. Interface names come from a counter, so utun1 and utun2 in an
 * expectation tell which activation an interface came from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "IsolatedAppEnvironment.h"
#include "RecordingPortForwarding.h"
#include "TestKeys.h"
#include "Utils/SettableUserIdSource.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using WireGuard::WireGuardWrapperBase;

// The platform side as a script: every hook call is recorded, and each hook's answer can be replaced.
class ScriptedWrapper : public WireGuardWrapperBase {
public:
    using WireGuardWrapperBase::setLastError;
    using WireGuardWrapperBase::tunnelMutex;
    ScriptedWrapper(std::shared_ptr<WireGuard::WireGuardConfigManager> configManager,
                    std::shared_ptr<WireGuard::NetworkAddressManager> networkAddressManager)
        : WireGuardWrapperBase(std::move(configManager), std::move(networkAddressManager)) {
        // Done in the body and not in the initializer list: portForwarding is a member of this
        // class and exists only once the base constructor has finished.
        setPortForwarding(portForwarding);
    }

    // Shared with the base class, so a test can read the recorded starts and releases through the
    // same object the wrapper reports to.
    const std::shared_ptr<QuillmereTest::RecordingPortForwarding> portForwarding =
        std::make_shared<QuillmereTest::RecordingPortForwarding>();

    // One entry per recorded hook call, in call order, as a verb followed by its arguments. Many
    // tests compare the whole list, so a new or reordered hook call, or a changed wording here,
    // breaks them.
    std::vector<std::string> calls;
    // One element per configureInterface call, in step with the "configure" entries in calls.
    std::vector<std::vector<std::string>> configuredRoutes;
    std::vector<std::vector<std::string>> dnsServers;
    // Filled before the answer is asked for, so refused attempts are in here too: the size is the
    // number of attempts, and the ports tried can be compared one by one.
    std::vector<ConfigTypes::TunnelConfig> applied;
    // Goes up with each creation and is not turned back by a removal or a failure, so a stopped
    // and restarted tunnel moves from utun1 to utun2.
    int nextInterface = 1;

    // Each answer starts out as success, so a test replaces just the hook whose failure it
    // studies. A replacement may call setLastError first to give its own reason, or call back into
    // the wrapper to imitate an overlapping operation.
    std::function<bool()> initializeResult = [] { return true; };
    std::function<bool()> resetResult = [] { return true; };
    std::function<bool(const std::string&)> createResult = [](const std::string&) { return true; };
    std::function<bool(const std::string&)> removeResult = [](const std::string&) { return true; };
    std::function<bool(const ConfigTypes::TunnelConfig&)> applyResult = [](const ConfigTypes::TunnelConfig&) {
        return true;
    };
    std::function<bool(const std::string&)> configureResult = [](const std::string&) { return true; };
    std::function<bool()> runningResult = [] { return true; };
    // Gets the host, so a test can refuse one host and accept another within the same activation.
    std::function<bool(const std::string&)> exceptionResult = [](const std::string&) { return true; };

    // The answers in this group are fixed and leave no entry in calls, so they can't disturb the
    // exact list comparisons.
    bool isHelperConnected() override { return true; }
    std::shared_ptr<NamedPipeClientWin> getNamedPipeClient() override { return nullptr; }
    WireGuard::TunnelStatus getTunnelStatus(const std::string&) override { return {}; }
    std::vector<ConfigTypes::PeerConfig> listPeers(const std::string&) override { return {}; }
    void registerConnectionCallback(ConnectionCallback) override {}
    WireGuard::TunnelStatus getPeerStatus(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getPeerStatistics(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getInterfaceStatistics(const std::string&) override { return {}; }

    bool configureInterface(const std::string& interfaceName, const std::string& address,
                            const std::vector<std::string>& routes) override {
        // Noted before the answer function runs. When that function starts a second activation,
        // the calls of the inner one therefore follow this entry.
        calls.push_back("configure " + interfaceName + " " + address);
        configuredRoutes.push_back(routes);
        return configureResult(interfaceName);
    }

protected:
    // Initialization and helper reset leave no entry in calls; tests see them through the return
    // value, the last error and the log.
    bool platformInitialize() override { return initializeResult(); }
    bool platformShutdown() override { return true; }
    bool platformResetHelper() override { return resetResult(); }
    bool platformCreateInterface(const std::optional<std::string>& requestedName, std::string& interfaceName) override {
        // Holds for every activation in these tests: the base class leaves the choice of the name
        // to the platform and reads it back from interfaceName.
        EXPECT_FALSE(requestedName.has_value());
        // The name is handed out before the answer is known, so even a refused creation uses up a
        // number.
        interfaceName = "utun" + std::to_string(nextInterface++);
        calls.push_back("create " + interfaceName);
        return createResult(interfaceName);
    }
    bool platformRemoveInterface(const std::string& interfaceName) override {
        // An entry means that removal was tried, not that it worked, because it is written before
        // removeResult is asked.
        calls.push_back("remove " + interfaceName);
        return removeResult(interfaceName);
    }
    bool platformApplyConfiguration(const std::string& interfaceName,
                                    const ConfigTypes::TunnelConfig& config) override {
        // The string carries just the port, which keeps expectations short; the complete
        // configuration goes into applied.
        calls.push_back("apply " + interfaceName + " " + std::to_string(config.interface.listenPort));
        applied.push_back(config);
        return applyResult(config);
    }
    bool platformAreInterfacesRunning(const std::vector<std::string>& interfaceNames) override {
        std::string names;
        // Each name brings its own leading space, so one tracked interface gives "running? utun1"
        // and two give "running? utun1 utun2".
        for (const auto& name : interfaceNames) names += " " + name;
        calls.push_back("running?" + names);
        return runningResult();
    }
    WireGuard::NatTypeResult platformCheckNatType() override { return {"BEHAVIOR_EIM", "FILTERING_EIF", "1.2.3.4"}; }
    bool platformGetConfiguration(const std::string& interfaceName, ConfigTypes::TunnelConfig&) override {
        // The output configuration stays untouched; the entry alone shows that the base class
        // found the interface and passed the question on.
        calls.push_back("get " + interfaceName);
        return true;
    }
    std::string platformGetHealthCheckData(const std::string& interfaceName) override {
        calls.push_back("health " + interfaceName);
        // Differs from the empty health check list the base class returns for an unknown tunnel,
        // so a test can tell which side produced the answer.
        return "{}";
    }
    bool platformBlackholeIpv6(const std::string& interfaceName) override {
        calls.push_back("blackhole " + interfaceName);
        return true;
    }
    bool platformPrepareEndpointRoute(const std::string& tunnelId, const std::string& host) override {
        calls.push_back("endpoint-route " + tunnelId + " " + host);
        return true;
    }
    bool platformSetDns(const std::string& interfaceName, const std::vector<std::string>& servers) override {
        calls.push_back("dns " + interfaceName);
        // The list is kept apart from calls so that the filtering of the servers can be checked on
        // its own.
        dnsServers.push_back(servers);
        return true;
    }
    bool platformAddRoutingException(const std::string& host, const std::string& interfaceName) override {
        // Refused hosts are noted as well, so the list shows which hosts were tried and not which
        // ones ended up outside.
        calls.push_back("keep-outside " + host + " " + interfaceName);
        return exceptionResult(host);
    }
    bool platformRemoveRoutingException(const std::string& host, const std::string& interfaceName) override {
        calls.push_back("let-in " + host + " " + interfaceName);
        return true;
    }
};

// Two fixed IDs: the first is used for records made by createTunnel, the second for client records
// written straight into the store.
const std::string kServerTunnel = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
const std::string kClientTunnel = "a7e4f0c2-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

using ConfigTypes::keyEndingWith;

// Gives each test its own environment, store and wrapper, so the interface counter starts at 1 and
// nothing is tracked yet.
class WireGuardWrapperBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the managers and the wrapper are built, so the mode is already in place
        // for anything that reads the settings from then on.
        QSettings().setValue("deviceMode", "server");
        addresses = std::make_shared<WireGuard::NetworkAddressManager>();
        store = std::make_shared<WireGuard::WireGuardConfigManager>(addresses, &user);
        // The wrapper gets the same address manager as the store, so both work on one state of
        // subnets and addresses. With separate instances, an address known to one would be unknown
        // to the other.
        wrapper = std::make_unique<ScriptedWrapper>(store, addresses);
    }

    // Writes a client record directly, since createTunnel makes server records. The record has one
    // peer with a freshly derived key, and a second call under the same ID replaces it, which lets
    // a test run several variants in a loop.
    void storeClientTunnel(std::vector<std::string> dns, std::vector<std::string> allowedIps,
                           std::optional<std::string> endpoint = "192.0.2.10:33535") {
        ConfigTypes::TunnelConfig config;
        config.interface.privateKey = ConfigTypes::generatePrivateKey();
        config.interface.address = "100.120.7.9/32";
        config.interface.dns = std::move(dns);
        ConfigTypes::PeerConfig peer;
        peer.publicKey = ConfigTypes::derivePublicKey(ConfigTypes::generatePrivateKey());
        peer.allowedIps = std::move(allowedIps);
        peer.endpoint = std::move(endpoint);
        config.peers.push_back(peer);
        store->setClientConfig(kClientTunnel, config);
    }

    // Leaves the server running on utun1 with an empty call list, so expectations cover just what
    // the test does next. The applied configurations, routes and port forwarding entries are kept,
    // and the next interface will be utun2. A failed ASSERT returns from this helper and not from
    // the calling test.
    void activateServer() {
        ASSERT_TRUE(wrapper->createTunnel(kServerTunnel)) << wrapper->getLastError();
        ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();
        wrapper->calls.clear();
    }

    // The private key stays unset, so addPeer has to work from the public key alone.
    ConfigTypes::ClientConfig clientWithKey(const ConfigTypes::KeyBytes& publicKey) {
        ConfigTypes::ClientConfig client;
        client.publicKey = publicKey;
        return client;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    IsolatedAppEnvironment environment;
    // The store is handed a plain pointer to this object. Members are destroyed in reverse order,
    // so the wrapper and the store are gone before it.
    SettableUserIdSource user{QStringLiteral("base-test-user")};
    std::shared_ptr<WireGuard::NetworkAddressManager> addresses;
    std::shared_ptr<WireGuard::WireGuardConfigManager> store;
    std::unique_ptr<ScriptedWrapper> wrapper;
};

TEST_F(WireGuardWrapperBaseTest, ConstructionWithoutAStoreFails) {
    // The base constructor throws, so the body of ScriptedWrapper, which registers the port
    // forwarding, is not reached.
    EXPECT_THROW(ScriptedWrapper(nullptr, addresses), std::runtime_error);
    EXPECT_EQ(environment.countInLog("Error: WireGuardConfigManager is null in WireGuardWrapperBase constructor!"), 1);
}

TEST_F(WireGuardWrapperBaseTest, RunnerFillsADefaultReasonOnlyWhenTheHookLeftNone) {
    // The hook fails without a word, so the wrapper has to supply the reason.
    wrapper->initializeResult = [] { return false; };
    EXPECT_FALSE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "Platform-specific initialization failed.");

    // Now the hook names a reason, which must survive. The default text left by the previous
    // failure must not be taken for it.
    wrapper->initializeResult = [] {
        ScriptedWrapper::setLastError("helper socket is gone");
        return false;
    };
    EXPECT_FALSE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "helper socket is gone");

    // A success clears the last error, so a caller can't read a reason left over from an earlier
    // failure.
    wrapper->initializeResult = [] { return true; };
    EXPECT_TRUE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "");
}

TEST_F(WireGuardWrapperBaseTest, LastErrorBelongsToTheThreadThatFailed) {
    wrapper->initializeResult = [] { return false; };
    EXPECT_FALSE(wrapper->initialize());
    std::string otherThreadError = "unset";
    // The error is kept per thread: the new thread reads an empty string although this one has
    // just failed. Joining at once makes the captured string ready for the check below.
    std::thread([&] { otherThreadError = wrapper->getLastError(); }).join();
    EXPECT_EQ(otherThreadError, "");
    EXPECT_EQ(wrapper->getLastError(), "Platform-specific initialization failed.");
}

TEST_F(WireGuardWrapperBaseTest, ResetHelperForgetsEveryTrackedTunnel) {
    // With nothing tracked the reset still succeeds, but it must not claim in the log that it
    // stopped tunnels.
    EXPECT_TRUE(wrapper->resetHelper());
    EXPECT_EQ(environment.countInLog("Helper reset stopped every tunnel"), 0);

    for (const char* id : {"t1", "t2", "t3"}) {
        // The configuration has no peers, so these activations need no endpoint to resolve.
        store->setClientConfig(id, [] {
            ConfigTypes::TunnelConfig config;
            config.interface.privateKey = ConfigTypes::generatePrivateKey();
            config.interface.address = "100.101.1.1/32";
            return config;
        }());
        ASSERT_TRUE(wrapper->activateTunnel(id)) << wrapper->getLastError();
    }
    // A failed reset must keep the tracking: the later successful one still reports 3 interfaces,
    // which it could not if the failure had already emptied the map.
    wrapper->resetResult = [] { return false; };
    EXPECT_FALSE(wrapper->resetHelper());
    EXPECT_EQ(wrapper->getLastError(), "Helper reset failed.");
    wrapper->resetResult = [] { return true; };
    EXPECT_TRUE(wrapper->resetHelper());
    EXPECT_EQ(environment.countInLog("no longer tracking 3 interface(s)"), 1);
    // A tunnel the reset has stopped counts as unknown, so deactivation is refused.
    EXPECT_FALSE(wrapper->deactivateTunnel("t1"));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found.");
}

TEST_F(WireGuardWrapperBaseTest, CreateTunnelMakesAServerRecordOnceAndKeepsItOnDisk) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel)) << wrapper->getLastError();
    const ConfigTypes::TunnelConfig server = store->getServerConfig(kServerTunnel);
    EXPECT_TRUE(server.isServer);
    // WireGuard private keys are 32 bytes long; a different size would mean that no proper key was
    // generated.
    EXPECT_EQ(server.interface.privateKey.size(), 32u);
    // The second octet is left open within 100 to 199, because the address manager picks it. The
    // /16 is what later lets the clients of this server share its first two octets.
    EXPECT_THAT(server.interface.address, ::testing::MatchesRegex("100\\.1[0-9][0-9]\\.[0-9]+\\.[0-9]+/16"));
    EXPECT_EQ(server.interface.listenPort, 33535);
    EXPECT_EQ(server.interface.mtu, 1280);
    EXPECT_THAT(server.interface.dns, ElementsAre("1.1.1.1", "1.0.0.1"));
    EXPECT_TRUE(server.peers.empty());

    // A second creation has to be refused. Overwriting the record would replace the private key,
    // and peers set up with the old public key could no longer connect.
    EXPECT_FALSE(wrapper->createTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel already exists.");

    // A new store with its own address manager acts as a restarted app. It shares no memory with
    // the first, so a matching private key shows that the record came from disk.
    WireGuard::WireGuardConfigManager restarted(std::make_shared<WireGuard::NetworkAddressManager>(), &user);
    ASSERT_TRUE(restarted.loadServerConfigs());
    EXPECT_EQ(restarted.getServerConfig(kServerTunnel).interface.privateKey, server.interface.privateKey);
}

TEST_F(WireGuardWrapperBaseTest, ServerTunnelGetsOneSixteenBitRouteAndNoClientNetworking) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    const std::string address = store->getServerConfig(kServerTunnel).interface.address;
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();

    const std::string network = address.substr(0, address.find('.', address.find('.') + 1)) + ".0.0/16";
    // The comparison is exact, so it also shows that a server gets no endpoint route, no IPv6
    // blackhole and no DNS setting.
    EXPECT_THAT(wrapper->calls, ElementsAre("create utun1", "configure utun1 " + address, "apply utun1 33535"));
    EXPECT_THAT(wrapper->configuredRoutes, ElementsAre(ElementsAre(network)));
}

// The gateway keeps forwarding a port only while a server tunnel listens on it.
TEST_F(WireGuardWrapperBaseTest, ServerTunnelPortIsMappedWhileItRunsAndReleasedWhenItStopsOrGoes) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();
    ASSERT_TRUE(wrapper->deactivateTunnel(kServerTunnel));
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();
    ASSERT_TRUE(wrapper->removeTunnel(kServerTunnel));
    // The second activation replaces utun1 and so releases it before utun2 starts. Deactivation
    // releases utun2, the third activation starts utun3, and removing the tunnel releases that one
    // too.
    EXPECT_THAT(wrapper->portForwarding->recorded(),
                ElementsAre("start utun1 33535", "release utun1", "start utun2 33535", "release utun2",
                            "start utun3 33535", "release utun3"));

    storeClientTunnel({}, {"10.0.0.0/8"});
    ASSERT_TRUE(wrapper->activateTunnel(kClientTunnel)) << wrapper->getLastError();
    // Still the 6 entries of the three server runs: a client tunnel asks for no port mapping.
    EXPECT_EQ(wrapper->portForwarding->recorded().size(), 6U);
}

TEST_F(WireGuardWrapperBaseTest, ClientTunnelRoutesItsAllowedIpsAndSetsIpv6AndDns) {
    storeClientTunnel({" 9.9.9.9 ", "2606:4700::1111", "not-an-address"}, {"0.0.0.0/0"});
    ASSERT_TRUE(wrapper->activateTunnel(kClientTunnel)) << wrapper->getLastError();
    EXPECT_THAT(wrapper->calls,
                ElementsAre("create utun1", "endpoint-route " + kClientTunnel + " 192.0.2.10",
                            "configure utun1 100.120.7.9/32", "blackhole utun1", "dns utun1", ::testing::_));
    EXPECT_THAT(wrapper->configuredRoutes, ElementsAre(ElementsAre("0.0.0.0/0")));
    EXPECT_THAT(wrapper->dnsServers, ElementsAre(ElementsAre("9.9.9.9")));
}

// The named hosts go around a client tunnel right after its routes are in (before them the helper knows no full
// tunnel to route around), and only what was kept outside is let in again, once; a server tunnel keeps none.
TEST_F(WireGuardWrapperBaseTest, ClientTunnelKeepsTheNamedHostsOutsideUntilReleasedOnce) {
    wrapper->keepOutsideConnectingTunnels({"198.51.100.2", "198.51.100.3"});
    // One of the two hosts is refused. The activation below must succeed all the same, so a failed
    // exception doesn't stop a tunnel from coming up.
    wrapper->exceptionResult = [](const std::string& host) { return host != "198.51.100.3"; };
    activateServer();
    // The server activation used none of the named hosts, so there is nothing to release here and
    // the hosts remain for the client tunnel.
    EXPECT_FALSE(wrapper->releaseConnectingExceptions(kServerTunnel));
    storeClientTunnel({}, {"0.0.0.0/0"});
    ASSERT_TRUE(wrapper->activateTunnel(kClientTunnel)) << wrapper->getLastError();
    // The server already holds utun1, so the client runs on utun2.
    EXPECT_THAT(wrapper->calls,
                ElementsAre("create utun2", "endpoint-route " + kClientTunnel + " 192.0.2.10",
                            "configure utun2 100.120.7.9/32", "keep-outside 198.51.100.2 utun2",
                            "keep-outside 198.51.100.3 utun2", "blackhole utun2", "dns utun2", ::testing::_));
    wrapper->calls.clear();
    EXPECT_TRUE(wrapper->releaseConnectingExceptions(kClientTunnel));
    EXPECT_FALSE(wrapper->releaseConnectingExceptions(kClientTunnel));
    EXPECT_THAT(wrapper->calls, ElementsAre("let-in 198.51.100.2 utun2"));
}

TEST_F(WireGuardWrapperBaseTest, ClientTunnelWithoutUsableIpv4DnsGetsTheDefaults) {
    // Two ways of having no usable server: an empty list, and a list with nothing but an IPv6
    // address.
    for (const auto& dns : std::vector<std::vector<std::string>>{{}, {"2606:4700::1111"}}) {
        // Cleared in each round because the check below compares the whole list. The routes are
        // not cleared, so that check looks at the last element.
        wrapper->dnsServers.clear();
        storeClientTunnel(dns, {"100.101.0.0/16", "10.0.0.0/8", "100.101.0.0/16"});
        ASSERT_TRUE(wrapper->activateTunnel(kClientTunnel)) << wrapper->getLastError();
        EXPECT_THAT(wrapper->dnsServers, ElementsAre(ElementsAre("1.1.1.1", "1.0.0.1")));
        // The allowed IPs go to the platform as stored, in their order and with the duplicate
        // still in place.
        EXPECT_THAT(wrapper->configuredRoutes.back(), ElementsAre("100.101.0.0/16", "10.0.0.0/8", "100.101.0.0/16"));
    }
}

TEST_F(WireGuardWrapperBaseTest, ActivationOfAMissingRecordCreatesNothingButStopsTheOldInterface) {
    activateServer();
    // The record goes while utun1 is still up, so the wrapper tracks an interface that has no
    // configuration any more.
    store->removeTunnelConfig(kServerTunnel);
    EXPECT_FALSE(wrapper->activateTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel config not found.");
    // The old interface is stopped before the missing record ends the activation, so the failure
    // leaves no interface running for this tunnel.
    EXPECT_THAT(wrapper->calls, ElementsAre("remove utun1"));
}

TEST_F(WireGuardWrapperBaseTest, ReactivationReplacesTheInterface) {
    activateServer();
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel));
    // The old interface has to go first; created the other way round, two interfaces would carry
    // the same key and address for a while.
    EXPECT_EQ(wrapper->calls.front(), "remove utun1");
    EXPECT_EQ(wrapper->calls[1], "create utun2");
    EXPECT_EQ(environment.countInLog("Tunnel " + QString::fromStdString(kServerTunnel) +
                                     " already has active interface utun1, stopping it before re-activation"),
              1);
}

TEST_F(WireGuardWrapperBaseTest, RefusedListenPortIsRetriedOnThreeOtherPortsAndTheNewPortIsStored) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    int attempts = 0;
    // Refuses attempts 1 and 2 and accepts the third. The text PORT_IN_USE in the last error is
    // what leads to another try; a failure without it ends the activation at once.
    wrapper->applyResult = [&](const ConfigTypes::TunnelConfig&) {
        if (++attempts < 3) {
            ScriptedWrapper::setLastError(
                "Failed to apply configuration: Configuration failed: CONFIGURATION_FAILED "
                "PORT_IN_USE");
            return false;
        }
        return true;
    };
    std::vector<int> announced;
    // The lambda runs directly in the thread that emits the signal, so the list is complete when
    // activateTunnel returns.
    QObject::connect(wrapper.get(), &WireGuardWrapperBase::listenPortChanged, [&](const QString& tunnelId, int port) {
        EXPECT_EQ(tunnelId.toStdString(), kServerTunnel);
        announced.push_back(port);
    });
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();

    ASSERT_EQ(wrapper->applied.size(), 3u);
    EXPECT_EQ(wrapper->applied[0].interface.listenPort, 33535);
    const int finalPort = wrapper->applied[2].interface.listenPort;
    std::set<int> ports;
    for (const auto& config : wrapper->applied) ports.insert(config.interface.listenPort);
    // A set drops duplicates, so three entries for three attempts mean that no refused port was
    // tried again.
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_GE(finalPort, 21000);
    EXPECT_LE(finalPort, 44999);
    // Announced once, with the port that worked; the refused pick in between is not reported.
    EXPECT_THAT(announced, ElementsAre(finalPort));
    EXPECT_EQ(store->getServerConfig(kServerTunnel).interface.listenPort, finalPort);
    // The mapping starts after the port is settled, so the gateway never hears of the refused
    // ones.
    EXPECT_THAT(wrapper->portForwarding->recorded(), ElementsAre("start utun1 " + std::to_string(finalPort)));
}

// Only a port that was asked for and refused is warned of; a record asking for any port takes its first pick.
TEST_F(WireGuardWrapperBaseTest, APortIsToldAsRejectedOnlyWhenOneWasAskedFor) {
    // The two counts say how often each log line is expected once the tunnel is up.
    struct Case {
        int requestedPort;
        int warnings;
        int picks;
    };
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    // With 33535 the first apply is refused, giving one warning and no pick line. With 0 the first
    // apply succeeds, giving no warning and one pick line.
    for (const Case c : {Case{33535, 1, 0}, Case{0, 0, 1}}) {
        SCOPED_TRACE(c.requestedPort);
        // Needed in each round, because the activation before it stored the port it ended on.
        ASSERT_TRUE(store->updateListenPort(kServerTunnel, c.requestedPort));
        // True for at most one apply call: the hook resets it when refusing, so the retry goes
        // through.
        bool refused = c.requestedPort != 0;
        wrapper->applyResult = [&](const ConfigTypes::TunnelConfig&) {
            if (!refused) return true;
            refused = false;
            ScriptedWrapper::setLastError("Configuration failed: CONFIGURATION_FAILED PORT_IN_USE");
            return false;
        };
        ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();
        const int port = store->getServerConfig(kServerTunnel).interface.listenPort;
        // For the second case this means that a port was chosen and stored, and that the 0 did not
        // stay in the record.
        EXPECT_NE(port, c.requestedPort);
        const QString tunnel = QString::fromStdString(kServerTunnel);
        EXPECT_EQ(environment.countInLog(QStringLiteral("was rejected by the system for tunnel %1; the tunnel is now on "
                                                        "port %2")
                                             .arg(tunnel)
                                             .arg(port)),
                  c.warnings);
        EXPECT_EQ(environment.countInLog(
                      QStringLiteral("Tunnel %1 listens on port %2 (any port was asked for)").arg(tunnel).arg(port)),
                  c.picks);
    }
}

TEST_F(WireGuardWrapperBaseTest, EveryPortRefusedRollsBackTheRecordsAndTheInterface) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    wrapper->applyResult = [](const ConfigTypes::TunnelConfig&) {
        ScriptedWrapper::setLastError("Configuration failed: CONFIGURATION_FAILED PORT_IN_USE");
        return false;
    };
    // The rollback fails too and sets its own error, to check that it doesn't hide the reason for
    // the failed activation.
    wrapper->removeResult = [](const std::string&) {
        ScriptedWrapper::setLastError("removal trouble");
        return false;
    };
    EXPECT_FALSE(wrapper->activateTunnel(kServerTunnel));
    // The port from the record plus three other picks, then the wrapper gives up.
    EXPECT_EQ(wrapper->applied.size(), 4u);
    EXPECT_EQ(wrapper->calls.back(), "remove utun1");
    EXPECT_EQ(wrapper->getLastError(), "Configuration failed: CONFIGURATION_FAILED PORT_IN_USE");
    // None of the refused picks may stay in the record; the next activation starts again from
    // 33535.
    EXPECT_EQ(store->getServerConfig(kServerTunnel).interface.listenPort, 33535);
    EXPECT_EQ(environment.countInLog("Could not remove interface utun1 after the failed activation of tunnel " +
                                     QString::fromStdString(kServerTunnel) + ": removal trouble"),
              1);
    // After a rollback the interface is no longer tracked, even though its removal failed. The
    // health check therefore has nothing to ask about and reports success.
    EXPECT_TRUE(wrapper->checkHelperHealth());
    EXPECT_THAT(wrapper->calls, ::testing::Not(::testing::Contains(HasSubstr("running?"))));
}

TEST_F(WireGuardWrapperBaseTest, FailureWithoutPortInUseIsNotRetriedAndKeepsItsReasonAfterTheRollback) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    // Fails without setting a reason, so the default text applies and there is no PORT_IN_USE to
    // cause a retry.
    wrapper->applyResult = [](const ConfigTypes::TunnelConfig&) { return false; };
    EXPECT_FALSE(wrapper->activateTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->applied.size(), 1u);
    EXPECT_EQ(wrapper->getLastError(), "Apply config failed.");
    EXPECT_EQ(wrapper->calls.back(), "remove utun1");
}

TEST_F(WireGuardWrapperBaseTest, RollbackLeavesAnInterfaceThatANewerActivationRecorded) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    bool nested = false;
    // Plays a newer activation that arrives while the first is still configuring. The inner call
    // stops utun1, brings up utun2 and records it; then the outer one fails and must not take
    // utun2 down. The wrapper is entered again on the same thread, so its locking has to permit
    // that.
    wrapper->configureResult = [&](const std::string& interfaceName) {
        if (interfaceName != "utun1" || nested) return true;
        // Set before the inner call, so the hook starts a second activation just once.
        nested = true;
        EXPECT_TRUE(wrapper->activateTunnel(kServerTunnel));
        // Set after the inner activation, which would otherwise leave its own result in this
        // thread's last error.
        ScriptedWrapper::setLastError("first activation lost its interface");
        return false;
    };
    EXPECT_FALSE(wrapper->activateTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->getLastError(), "first activation lost its interface");
    // utun1 went when the newer activation stopped it; utun2 stays.
    EXPECT_EQ(std::count(wrapper->calls.begin(), wrapper->calls.end(), "remove utun2"), 0);
    EXPECT_EQ(environment.countInLog("failed, but interface utun1 is no longer its own to remove"), 1);
    wrapper->calls.clear();
    EXPECT_TRUE(wrapper->deactivateTunnel(kServerTunnel));
    // The tunnel is still tracked under utun2, so an ordinary deactivation finds it and removes
    // it.
    EXPECT_THAT(wrapper->calls, ElementsAre("remove utun2"));
}

TEST_F(WireGuardWrapperBaseTest, UnresolvableEndpointFailsTheActivationAndRemovesTheInterface) {
    // An endpoint without a port can't be split into host and port, so the activation stops there.
    storeClientTunnel({}, {"0.0.0.0/0"}, "no-port-here");
    EXPECT_FALSE(wrapper->activateTunnel(kClientTunnel));
    EXPECT_EQ(wrapper->getLastError(), "Could not resolve endpoint no-port-here.");
    // The failure comes after the creation and before the routes, so the list has no
    // endpoint-route or configure entry, and the rollback removes the interface.
    EXPECT_THAT(wrapper->calls, ElementsAre("create utun1", "remove utun1"));
}

TEST_F(WireGuardWrapperBaseTest, FailedRemovalKeepsTrackingTheInterface) {
    activateServer();
    wrapper->removeResult = [](const std::string&) { return false; };
    // If the wrapper forgot an interface it failed to remove, nobody could stop it later. The
    // entry therefore stays until a removal succeeds.
    EXPECT_FALSE(wrapper->deactivateTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->getLastError(), "Platform-specific interface removal failed.");
    EXPECT_EQ(environment.countInLog("Deactivated tunnel"), 0);

    // Still watched by the health check, and the next deactivation tries again.
    EXPECT_TRUE(wrapper->checkHelperHealth());
    EXPECT_THAT(wrapper->calls, ::testing::Contains("running? utun1"));
    wrapper->removeResult = [](const std::string&) { return true; };
    EXPECT_TRUE(wrapper->deactivateTunnel(kServerTunnel));
    EXPECT_EQ(environment.countInLog("Deactivated tunnel " + QString::fromStdString(kServerTunnel)), 1);
    // After the successful try the entry is gone, so a further deactivation is refused.
    EXPECT_FALSE(wrapper->deactivateTunnel(kServerTunnel));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found.");
}

TEST_F(WireGuardWrapperBaseTest, RemovingANeverActivatedTunnelOnlyDeletesItsRecord) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    wrapper->calls.clear();
    EXPECT_TRUE(wrapper->removeTunnel(kServerTunnel));
    // No interface is tracked for this tunnel, so the platform isn't asked to remove one.
    EXPECT_THAT(wrapper->calls, IsEmpty());
    EXPECT_FALSE(store->hasTunnelConfig(kServerTunnel));
}

TEST_F(WireGuardWrapperBaseTest, AsyncCompletionCallsBackBeforeTheSignalOnTheWrappersThread) {
    ASSERT_TRUE(wrapper->createTunnel(kServerTunnel));
    std::vector<std::string> order;
    QObject::connect(wrapper.get(), &WireGuardWrapperBase::tunnelActivationComplete,
                     [&](bool success, const QString& tunnelId, const QString& error) {
                         EXPECT_TRUE(success);
                         EXPECT_EQ(tunnelId.toStdString(), kServerTunnel);
                         EXPECT_TRUE(error.isEmpty());
                         order.push_back("signal");
                     });
    QObject::connect(wrapper.get(), &WireGuardWrapperBase::tunnelDeactivationComplete,
                     [&](bool success, const QString&, const QString& error) {
                         EXPECT_FALSE(success);
                         EXPECT_EQ(error.toStdString(), "Tunnel ID not found.");
                         order.push_back("deactivation signal");
                     });
    // The callback has to arrive on the thread the wrapper lives in, which is also the test's
    // thread, so it can touch the local list without a lock.
    wrapper->activateTunnelAsync(kServerTunnel, [&](bool success, const std::string&) {
        EXPECT_TRUE(success);
        EXPECT_EQ(QThread::currentThread(), wrapper->thread());
        order.push_back("callback");
    });
    // An empty callback is allowed; the result then comes through the signal alone.
    wrapper->deactivateTunnelAsync("unknown", {});
    // The results are delivered by this thread's event loop, so the test keeps processing events
    // until three entries have arrived or 10 seconds are over.
    QElapsedTimer timer;
    timer.start();
    while (order.size() < 3 && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The two operations may finish in either order, so this checks just that everything arrived.
    // The one order that must hold, callback before signal, is checked next.
    EXPECT_THAT(order, ::testing::IsSupersetOf({"callback", "signal", "deactivation signal"}));
    EXPECT_LT(std::find(order.begin(), order.end(), "callback"), std::find(order.begin(), order.end(), "signal"));
}

TEST_F(WireGuardWrapperBaseTest, AddedPeerGetsItsKeysAddressInsideTheServerSubnet) {
    activateServer();
    const auto address = store->getServerConfig(kServerTunnel).interface.address;
    const std::string subnet = address.substr(0, address.find('.', address.find('.') + 1));

    // The last two key bytes choose the host part of the address: 0x12 is 18 and 0x34 is 52, so
    // the peer is expected at .18.52 inside the server's subnet.
    const auto publicOnly = keyEndingWith(0x12, 0x34, 0x01);
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(publicOnly))) << wrapper->getLastError();

    // With a private key alone, the public key has to be derived from it, and the peer record
    // keeps the private one as well.
    ConfigTypes::ClientConfig privateOnly;
    privateOnly.interface.privateKey = ConfigTypes::generatePrivateKey();
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, privateOnly)) << wrapper->getLastError();

    const auto peers = store->getServerConfig(kServerTunnel).peers;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].publicKey, publicOnly);
    EXPECT_FALSE(peers[0].privateKey.has_value());
    EXPECT_THAT(peers[0].allowedIps, ElementsAre(subnet + ".18.52/32"));
    EXPECT_EQ(peers[1].publicKey, ConfigTypes::derivePublicKey(privateOnly.interface.privateKey));
    EXPECT_EQ(peers[1].privateKey, privateOnly.interface.privateKey);
    // The running interface is brought up to date with each added peer, so the last applied
    // configuration holds both.
    EXPECT_EQ(wrapper->applied.back().peers.size(), 2u);

    // A client without either key can't be identified and is refused.
    EXPECT_FALSE(wrapper->addPeer(kServerTunnel, ConfigTypes::ClientConfig()));
    EXPECT_EQ(wrapper->getLastError(), "Invalid client configuration: both publicKey and privateKey are missing.");
    EXPECT_FALSE(wrapper->addPeer("not-active", clientWithKey(publicOnly)));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found.");
}

TEST_F(WireGuardWrapperBaseTest, ClientAddedAfterReactivationStaysInTheServersSubnet) {
    // A remembered server subnet above the lowest free one: stopping the tunnel forgets its octet.
    QSettings().setValue(WireGuard::NetworkAddressManager::kServerSubnetSettingsKey, 137);
    activateServer();
    // Makes sure that the remembered octet was really used; without it the address check at the
    // end would prove nothing.
    ASSERT_TRUE(store->getServerConfig(kServerTunnel).interface.address.starts_with("100.137."));
    ASSERT_TRUE(wrapper->deactivateTunnel(kServerTunnel)) << wrapper->getLastError();
    ASSERT_TRUE(wrapper->activateTunnel(kServerTunnel)) << wrapper->getLastError();

    // The key ends in 3 and 4, so the address must be 100.137.3.4. This works only if the
    // reactivation tells the address manager about octet 137 again after the stop made it forget.
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(3, 4, 0x01)))) << wrapper->getLastError();
    EXPECT_THAT(store->getServerConfig(kServerTunnel).peers.back().allowedIps, ElementsAre("100.137.3.4/32"));
}

TEST_F(WireGuardWrapperBaseTest, TwoClientsWhoseKeysEndAlikeNeverShareAnAddress) {
    activateServer();
    // Both keys end in 0x0a 0x0b and so ask for the host part .10.11. They differ in the third
    // argument, so they are two clients, and the second has to be given another address.
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(0x0a, 0x0b, 0x01))));
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(0x0a, 0x0b, 0x02))));
    const auto peers = store->getServerConfig(kServerTunnel).peers;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_NE(peers[0].allowedIps, peers[1].allowedIps);
    const auto serverAddress = store->getServerConfig(kServerTunnel).interface.address;
    for (const auto& peer : peers) {
        // The masks are cut off before comparing: a /32 and a /16 would make the strings differ
        // even for equal addresses.
        EXPECT_NE(peer.allowedIps.front().substr(0, peer.allowedIps.front().find('/')),
                  serverAddress.substr(0, serverAddress.find('/')));
    }
}

TEST_F(WireGuardWrapperBaseTest, RemovePeerChecksTheIndex) {
    activateServer();
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(1, 2, 3))));
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(4, 5, 6))));
    // With two peers the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_FALSE(wrapper->removePeer(kServerTunnel, 2));
    EXPECT_EQ(wrapper->getLastError(), "Invalid peer index.");
    ASSERT_TRUE(wrapper->removePeer(kServerTunnel, 0));
    const auto peers = store->getServerConfig(kServerTunnel).peers;
    ASSERT_EQ(peers.size(), 1u);
    // The remaining peer moves up to index 0, so an index a caller kept from before the removal
    // may now mean another peer.
    EXPECT_EQ(peers[0].publicKey, keyEndingWith(4, 5, 6));
}

TEST_F(WireGuardWrapperBaseTest, UpdatePeerEndpointSetsOrClearsTheEndpointAndKeepAlive) {
    activateServer();
    ASSERT_TRUE(wrapper->addPeer(kServerTunnel, clientWithKey(keyEndingWith(1, 2, 3))));
    ASSERT_TRUE(wrapper->updatePeerEndpoint(kServerTunnel, 0, "198.51.100.4:40000", 10));
    auto peer = store->getServerConfig(kServerTunnel).peers[0];
    EXPECT_EQ(peer.endpoint, "198.51.100.4:40000");
    EXPECT_EQ(peer.persistentKeepalive, 10);
    // The change reaches both the stored record and the running interface.
    EXPECT_EQ(wrapper->applied.back().peers[0].endpoint, "198.51.100.4:40000");
    EXPECT_EQ(environment.countInLog("Successfully updated server peer endpoint for tunnel " +
                                     QString::fromStdString(kServerTunnel) + " to peer 0"),
              1);

    // An endpoint that is given but empty clears the stored one, and a missing keep-alive falls
    // back to 25.
    ASSERT_TRUE(wrapper->updatePeerEndpoint(kServerTunnel, 0, std::string(), std::nullopt));
    peer = store->getServerConfig(kServerTunnel).peers[0];
    EXPECT_FALSE(peer.endpoint.has_value());
    EXPECT_EQ(peer.persistentKeepalive, 25);

    EXPECT_FALSE(wrapper->updatePeerEndpoint(kServerTunnel, 1, "198.51.100.4:40000", 10));
    EXPECT_EQ(wrapper->getLastError(), "Peer index out of bounds.");
    // The text for an unknown tunnel differs from the "Tunnel ID not found." of the other methods,
    // so code that compares messages has to know both.
    EXPECT_FALSE(wrapper->updatePeerEndpoint("not-active", 0, std::nullopt, std::nullopt));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found in active tunnel map.");

    wrapper->applyResult = [](const ConfigTypes::TunnelConfig&) {
        ScriptedWrapper::setLastError("helper said no");
        return false;
    };
    EXPECT_FALSE(wrapper->updatePeerEndpoint(kServerTunnel, 0, "198.51.100.4:40001", 10));
    // Here the hook's reason gets a prefix, whereas a failed activation passes it on unchanged.
    EXPECT_EQ(wrapper->getLastError(), "Failed to apply updated configuration: helper said no");
}

TEST_F(WireGuardWrapperBaseTest, UpdatePeerEndpointUsesAClientRecordWhenThereIsNoServerRecord) {
    storeClientTunnel({}, {"100.101.0.0/16"});
    ASSERT_TRUE(wrapper->activateTunnel(kClientTunnel));
    ASSERT_TRUE(wrapper->updatePeerEndpoint(kClientTunnel, 0, "192.0.2.99:33535", std::nullopt));
    EXPECT_EQ(store->getClientConfig(kClientTunnel).peers[0].endpoint, "192.0.2.99:33535");
    // The word "client" in the log line shows which kind of record was changed.
    EXPECT_EQ(environment.countInLog("Successfully updated client peer endpoint"), 1);
}

TEST_F(WireGuardWrapperBaseTest, QueriesOfAnInactiveTunnelReportItNotFound) {
    ConfigTypes::TunnelConfig out;
    EXPECT_FALSE(wrapper->getRunningConfiguration("nope", out));
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found.");
    // An unknown tunnel still yields valid JSON with an empty list, so a caller can parse the
    // answer; the failure itself shows in the last error.
    EXPECT_EQ(wrapper->getHealthCheckData("nope"), "{\"healthChecks\":[]}");
    EXPECT_EQ(wrapper->getLastError(), "Tunnel ID not found.");
    EXPECT_THAT(wrapper->calls, IsEmpty());

    activateServer();
    EXPECT_TRUE(wrapper->getRunningConfiguration(kServerTunnel, out));
    EXPECT_EQ(wrapper->getHealthCheckData(kServerTunnel), "{}");
    EXPECT_THAT(wrapper->calls, ElementsAre("get utun1", "health utun1"));
}

// A poller gives up at once while another call holds the tunnels, and the last error stays the caller's own.
TEST_F(WireGuardWrapperBaseTest, ARunningConfigurationReadGivesUpAtOnceWhileTheTunnelsAreHeld) {
    activateServer();
    // Starts as true, so the false checked below must come from the call.
    bool read = true;
    std::string lastError;
    {
        const std::lock_guard held(wrapper->tunnelMutex);
        // Runs on a second thread, because the holder of the mutex can't compete with itself. The
        // join happens while the lock is held, so a read that waited for it would hang the test.
        // The last error is set and read inside the thread, since each thread has its own.
        std::thread([&] {
            ScriptedWrapper::setLastError("an earlier failure");
            ConfigTypes::TunnelConfig out;
            read = wrapper->getRunningConfiguration(kServerTunnel, out);
            lastError = wrapper->getLastError();
        }).join();
    }
    EXPECT_FALSE(read);
    EXPECT_EQ(lastError, "an earlier failure");
    EXPECT_THAT(wrapper->calls, IsEmpty());
}

TEST_F(WireGuardWrapperBaseTest, HealthCheckCountsOnlyFailuresThatNoTunnelOperationOverlapped) {
    // With no tracked interface there is nothing that could have failed, so the check succeeds
    // without asking the platform.
    EXPECT_TRUE(wrapper->checkHelperHealth());
    EXPECT_THAT(wrapper->calls, IsEmpty());

    activateServer();
    wrapper->runningResult = [] { return false; };
    // Nothing else touched the tunnels during this question, so the failure counts.
    EXPECT_FALSE(wrapper->checkHelperHealth());

    // A deactivation that finishes while the question is out makes the answer meaningless.
    wrapper->runningResult = [&] {
        // This deactivation fails, yet it still counts as a tunnel operation that overlapped the
        // question. The false answer is dropped and the health check reports success.
        EXPECT_FALSE(wrapper->deactivateTunnel("unknown"));
        return false;
    };
    EXPECT_TRUE(wrapper->checkHelperHealth());
    // Exactly one line, from the overlapped check; the real failure before it was reported and not
    // dropped.
    EXPECT_EQ(environment.countInLog("Not reporting a failed health check"), 1);
}

}  // namespace
