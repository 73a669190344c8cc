// Gateway port mapping and the gateway's external address against Debian's miniupnpd on the NAT lab's router.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "IsolatedAppEnvironment.h"
#include "NatLabFixture.h"
#include "WireGuard/PortForwardingManager.h"
#include "WireGuard/UpnpThreadManager.h"

namespace {

using QuillmereTest::GatewayOptions;
using QuillmereTest::NatKind;
using QuillmereTest::waitUntil;
using ::testing::HasSubstr;
using ::testing::Not;
using WireGuard::PortForwardingManager;
using A = QuillmereTest::NatLabAddresses;
using namespace std::chrono_literals;

constexpr int kPort = 33535;
const std::string kInterface = "utun0";
const std::string kLanEntry = "UDP " + std::to_string(kPort) + "->" + A::kClient + ":" + std::to_string(kPort);
const std::string kRouterForward = "dnat ip to " + std::string(A::kClient) + ":" + std::to_string(kPort);

int countOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class PortForwardingManagerLabTest : public QuillmereTest::NatLabFixture<> {
protected:
    void SetUp() override {
        NatLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::UpnpGateway);
    }

    void TearDown() override {
        manager.reset();
        NatLabFixture::TearDown();
    }

    // The manager's workers are made on a thread of the LAN namespace, so that they talk to the lab's gateway.
    void startMapping(PortForwardingManager::Timings timings = fastTimings()) {
        runInNamespace(lab.client, [&] {
            manager = std::make_unique<PortForwardingManager>(nullptr, timings);
            manager->startPortForwarding(kInterface, kPort);
        });
    }

    static PortForwardingManager::Timings fastTimings() { return {1500ms, 1000ms}; }

    std::optional<PortForwardingManager::PortMapping> waitForMapping() {
        waitUntil([&] { return manager->activeMapping(kInterface).has_value(); }, 20s);
        return manager->activeMapping(kInterface);
    }

    std::string upnpList() { return run(lab.client, {"upnpc", "-l"}).output; }
    std::string routerRules() { return run(lab.router, {"nft", "list", "table", "inet", "miniupnpd"}).output; }

    // A datagram from the lab's internet to the gateway's outside address and the port arrives at a socket bound
    // to the port in the LAN namespace.
    bool datagramReachesLanSocket() {
        int receiver = -1;
        runInNamespace(lab.client, [&] { receiver = boundUdpSocket(kPort); });
        if (receiver < 0) return false;
        runInNamespace(lab.internet, [&] {
            const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(kPort);
            ::inet_pton(AF_INET, A::kGatewayWan, &target.sin_addr);
            ::sendto(sender, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
            ::close(sender);
        });
        pollfd readable{receiver, POLLIN, 0};
        char buffer[16] = {};
        const bool arrived = ::poll(&readable, 1, 5000) == 1 && ::recv(receiver, buffer, sizeof(buffer), 0) == 5 &&
                             std::string(buffer) == "hello";
        ::close(receiver);
        return arrived;
    }

    static int boundUdpSocket(int port) {
        const int socketDescriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (::bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(socketDescriptor);
            return -1;
        }
        return socketDescriptor;
    }

    // The failure line, once, and still once after three more attempts (each asks the gateway's public address
    // over NAT-PMP once, which the router counts): attempts go on quietly.
    void expectOneQuietRunOfFailures() {
        runOk(lab.router, {"nft",
                           "add table inet attempts; add chain inet attempts input { type filter hook input "
                           "priority -10; }; add rule inet attempts input udp dport 5351 udp length 10 counter"});
        const QString failure = QStringLiteral("Port forwarding failed for port %1, retrying in 1 seconds").arg(kPort);
        ASSERT_TRUE(waitUntil([&] { return environment.countInLog(failure) >= 1; }, 20s)) << "no failure line";
        ASSERT_TRUE(waitUntil([&] { return natPmpAddressRequests() >= 3; }, 60s)) << "attempts stopped";
        EXPECT_EQ(linesWith({}, failure), 1);
        EXPECT_FALSE(manager->activeMapping(kInterface).has_value());
        EXPECT_THAT(routerRules(), Not(HasSubstr(kRouterForward)));
    }

    int natPmpAddressRequests() {
        std::smatch counted;
        const std::string rules = run(lab.router, {"nft", "list", "chain", "inet", "attempts", "input"}).output;
        return std::regex_search(rules, counted, std::regex("packets ([0-9]+)")) ? std::stoi(counted[1]) : 0;
    }

    // The hostile gateway of tests/support/hostile_gateway.py on the router, in place of miniupnpd.
    void startHostileGateway(const std::string& natPmpPublicAddress) {
        const std::string log = scratchDirectory() + "/hostile-gateway.log";
        start(lab.router, {"/usr/bin/python3", QUILLMERE_HOSTILE_GATEWAY, A::kRouterLan, natPmpPublicAddress}, log);
        ASSERT_TRUE(waitUntil([&] { return readFile(log).find("serving") != std::string::npos; }, 10s))
            << readFile(log);
        hostileLog = log;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Made by this thread while it is in the LAN namespace, so that the UPnP thread asks the lab's gateway.
    std::unique_ptr<WireGuard::UpnpThreadManager> upnpThreadManagerInLan() {
        const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + lab.client).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::setns(target, CLONE_NEWNET), 0);
        auto made = std::make_unique<WireGuard::UpnpThreadManager>();
        EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
        ::close(own);
        ::close(target);
        return made;
    }

    static bool waitForCompletions(QSignalSpy& completed, int count) {
        return waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return completed.count() == count;
            },
            20s);
    }

    // Lines of the level ("WARNING", "DEBUG", ...) that hold the text; any level's when level is empty but not
    // debug, the lines a person reads.
    int linesWith(const QString& level, const QString& text) const {
        int count = 0;
        for (const QString& line : environment.currentLog().split('\n')) {
            const bool levelMatches = level.isEmpty() ? !line.contains(QStringLiteral("[DEBUG]"))
                                                      : line.contains(QStringLiteral("[%1]").arg(level));
            if (levelMatches && line.contains(text)) ++count;
        }
        return count;
    }

    int warningLinesWith(const QString& text) const { return linesWith(QStringLiteral("WARNING"), text); }

    IsolatedAppEnvironment environment;
    NatLab lab;
    std::string hostileLog;
    std::unique_ptr<PortForwardingManager> manager;
};

TEST_F(PortForwardingManagerLabTest, UpnpMappingIsDescribedLeasedRenewedForwardedAndRemovedAtStop) {
    startGateway(lab);
    startMapping();
    const auto mapping = waitForMapping();
    ASSERT_TRUE(mapping.has_value());
    EXPECT_EQ(mapping->kind, PortForwardingManager::MappingKind::Upnp);
    EXPECT_EQ(mapping->internalAddress, A::kClient);

    const std::string listing = upnpList();
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(listing, entry, std::regex(kLanEntry + " 'Quillmere' '' ([0-9]+)"))) << listing;
    const int leaseLeft = std::stoi(entry[1]);
    EXPECT_GT(leaseLeft, 3500);
    EXPECT_LE(leaseLeft, 3600);

    // Renewal: the worker asks again after its (shortened) renewal interval, without a new log line.
    EXPECT_TRUE(waitUntil([&] { return countOf(gatewayLog(), "#AddPortMapping") >= 2; }, 20s)) << gatewayLog();
    EXPECT_EQ(environment.countInLog(QStringLiteral("Port forwarding succeeded for port %1").arg(kPort)), 1);

    EXPECT_TRUE(datagramReachesLanSocket());

    manager->stopPortForwarding(kInterface);
    EXPECT_THAT(upnpList(), Not(HasSubstr(kLanEntry)));
    EXPECT_THAT(routerRules(), Not(HasSubstr(kRouterForward)));
    EXPECT_EQ(environment.countInLog(QStringLiteral("UPnP port %1 successfully removed.").arg(kPort)), 1);
    EXPECT_FALSE(manager->activeMapping(kInterface).has_value());
}

// A second start for the interface replaces the first worker, whose mapping goes before the new one is made; a
// long wait ends at once on stop; stopping an interface that never started does nothing.
TEST_F(PortForwardingManagerLabTest, RestartWithAnotherPortReplacesTheMapping) {
    startGateway(lab);
    startMapping({std::chrono::hours(1), 1000ms});
    ASSERT_TRUE(waitForMapping().has_value());
    const int nextPort = kPort + 1;
    runInNamespace(lab.client, [&] { manager->startPortForwarding(kInterface, nextPort); });
    EXPECT_THAT(upnpList(), Not(HasSubstr(kLanEntry)));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto mapping = manager->activeMapping(kInterface);
            return mapping && mapping->port == nextPort;
        },
        20s));
    EXPECT_THAT(upnpList(), HasSubstr("UDP " + std::to_string(nextPort) + "->" + A::kClient));
    manager->stopPortForwarding("utun9");
    manager->stopPortForwarding(kInterface);
    EXPECT_THAT(upnpList(), Not(HasSubstr(std::to_string(nextPort) + "->")));
}

TEST_F(PortForwardingManagerLabTest, WithoutUpnpTheNatPmpMappingIsMadeAndRemovedAtStop) {
    GatewayOptions natPmpOnly;
    natPmpOnly.upnp = false;
    startGateway(lab, natPmpOnly);
    startMapping();
    const auto mapping = waitForMapping();
    ASSERT_TRUE(mapping.has_value()) << environment.currentLog().toStdString() << gatewayLog();
    EXPECT_EQ(mapping->kind, PortForwardingManager::MappingKind::NatPmp);
    EXPECT_THAT(run(lab.client, {"natpmpc"}).output, HasSubstr(std::string("Public IP address : ") + A::kGatewayWan));
    EXPECT_THAT(routerRules(), HasSubstr(kRouterForward));
    EXPECT_THAT(gatewayLog(), HasSubstr("NAT-PMP port mapping request"));
    EXPECT_TRUE(datagramReachesLanSocket());

    // As the tunnel wrapper does it: without waiting for the gateway; the worker removes the mapping.
    manager->releasePortForwarding(kInterface);
    EXPECT_TRUE(waitUntil([&] { return routerRules().find(kRouterForward) == std::string::npos; }, 10s));
    EXPECT_TRUE(waitUntil(
        [&] { return environment.countInLog(QStringLiteral("NAT-PMP port %1 successfully removed.").arg(kPort)) == 1; },
        10s));
}

TEST_F(PortForwardingManagerLabTest, WithoutAGatewayOneFailureLineAndNoMapping) {
    IsolatedAppEnvironment::ensureCoreApplication();
    startStunServer(lab);
    startMapping();
    expectOneQuietRunOfFailures();
    // The port mapping and the external-address check each say once that their discovery found no gateway.
    const auto upnp = upnpThreadManagerInLan();
    QSignalSpy completed(upnp.get(), &WireGuard::UpnpThreadManager::upnpDiscoveryCompleted);
    upnp->requestExternalIP(A::kClient);
    upnp->requestExternalIP(A::kClient);
    ASSERT_TRUE(waitForCompletions(completed, 2));
    const QString noGateway = QStringLiteral("UPnP discovery failed with error: 0");
    EXPECT_EQ(linesWith(QStringLiteral("ERROR"), noGateway), 2);
    EXPECT_EQ(linesWith(QStringLiteral("ERROR"), "[UpnpWorker] " + noGateway), 1);
    EXPECT_EQ(linesWith(QStringLiteral("ERROR"), QStringLiteral("Unknown error during UPnP discovery.")), 1);

    // A sign-out and a sign-in map again on the same network: the mapping's failure is told again, the
    // discovery's is not.
    const QString failure = QStringLiteral("Port forwarding failed for port %1, retrying in 1 seconds").arg(kPort);
    manager->stopPortForwarding(kInterface);
    runInNamespace(lab.client, [&] { manager->startPortForwarding(kInterface, kPort); });
    ASSERT_TRUE(waitUntil([&] { return linesWith(QStringLiteral("ERROR"), failure) == 2; }, 20s))
        << "no failure line after the restart";
    EXPECT_EQ(linesWith(QStringLiteral("ERROR"), noGateway), 2) << "the same network's discovery failed again aloud";
}

TEST_F(PortForwardingManagerLabTest, WithoutADefaultRouteNatPmpCannotStartAndEveryAttemptSaysSo) {
    startGateway(lab);
    runOk(lab.client, {"ip", "route", "del", "default"});
    startMapping();
    const QString initFailure =
        QStringLiteral("Port forwarding completely failed: UPnP invalid, NAT-PMP init error -3");
    EXPECT_TRUE(waitUntil([&] { return environment.countInLog(initFailure) >= 2; }, 20s));
    EXPECT_FALSE(manager->activeMapping(kInterface).has_value());
    EXPECT_THAT(upnpList(), Not(HasSubstr(kLanEntry)));
}

TEST_F(PortForwardingManagerLabTest, RefusingGatewayLeavesNoMapping) {
    GatewayOptions refusing;
    refusing.refuseMappings = true;
    startGateway(lab, refusing);
    startMapping();
    expectOneQuietRunOfFailures();
    EXPECT_THAT(gatewayLog(), HasSubstr("#AddPortMapping"));
}

// Another LAN device's mapping of the same port is neither deleted nor taken over, through either protocol.
TEST_F(PortForwardingManagerLabTest, AnotherDevicesMappingOfThePortIsLeftAlone) {
    GatewayOptions open;
    open.secureMode = false;
    startGateway(lab, open);
    const std::string other = "10.250.20.99";
    runOk(lab.client,
          {"upnpc", "-e", "other device", "-a", other, std::to_string(kPort), std::to_string(kPort), "UDP", "3600"});
    startMapping();
    expectOneQuietRunOfFailures();
    EXPECT_THAT(upnpList(), HasSubstr("UDP " + std::to_string(kPort) + "->" + other + ":" + std::to_string(kPort)));
    // Told once as a warning; the quiet retries repeat it only at debug level.
    EXPECT_EQ(warningLinesWith(QStringLiteral("is mapped to %1 (\"other device\"); leaving it to that device")
                                   .arg(QString::fromStdString(other))),
              1);
}

TEST_F(PortForwardingManagerLabTest, NetworkChangeThatMovesTheDeviceMovesTheMapping) {
    GatewayOptions open;
    open.secureMode = false;
    startGateway(lab, open);
    startMapping({std::chrono::hours(1), 1000ms});
    ASSERT_TRUE(waitForMapping().has_value());
    ASSERT_THAT(upnpList(), HasSubstr(kLanEntry));

    const std::string moved = "10.250.20.3";
    runOk(lab.client, {"sysctl", "-qw", "net.ipv4.conf.lan0.promote_secondaries=1"});
    runOk(lab.client, {"ip", "addr", "add", moved + "/24", "dev", "lan0"});
    runOk(lab.client, {"ip", "addr", "del", std::string(A::kClient) + "/24", "dev", "lan0"});
    runOk(lab.client, {"ip", "route", "replace", "default", "via", A::kRouterLan});
    manager->handleNetworkChange();

    ASSERT_TRUE(waitUntil(
        [&] {
            const auto mapping = manager->activeMapping(kInterface);
            return mapping && mapping->internalAddress == moved;
        },
        20s));
    const std::string listing = upnpList();
    EXPECT_THAT(listing, Not(HasSubstr(kLanEntry)));
    EXPECT_THAT(listing, HasSubstr("UDP " + std::to_string(kPort) + "->" + moved + ":" + std::to_string(kPort)));
    EXPECT_EQ(environment.countInLog(QStringLiteral("This device moved from %1 to %2; removing the mapping of port %3")
                                         .arg(A::kClient, QString::fromStdString(moved))
                                         .arg(kPort)),
              1);
}

// The gateway's external address is announced once, on the GUI thread, however often it is asked.
TEST_F(PortForwardingManagerLabTest, GatewayExternalAddressArrivesOnceAsPublicIpUpdated) {
    IsolatedAppEnvironment::ensureCoreApplication();
    startGateway(lab);
    const auto upnp = upnpThreadManagerInLan();

    QSignalSpy updated(upnp.get(), &WireGuard::UpnpThreadManager::publicIPUpdated);
    QSignalSpy completed(upnp.get(), &WireGuard::UpnpThreadManager::upnpDiscoveryCompleted);
    upnp->requestExternalIP(A::kClient);
    upnp->requestExternalIP(A::kClient);
    ASSERT_TRUE(waitForCompletions(completed, 2));
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toString().toStdString(), A::kGatewayWan);
    EXPECT_EQ(environment.countInLog(QStringLiteral("[UpnpWorker] UPnP external IP found: %1").arg(A::kGatewayWan)), 1);

    // Without a gateway: one failure line, then quiet; every check still completes.
    stopGateway();
    upnp->requestExternalIP(A::kClient);
    upnp->requestExternalIP(A::kClient);
    ASSERT_TRUE(waitForCompletions(completed, 4));
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(environment.countInLog(QStringLiteral("[UpnpWorker] UPnP discovery failed with error: 0")), 1);
}

// Gateway answers are outside input: a multicast external address, another device's entry with a long description
// full of control bytes, and a NAT-PMP mapping of another public port are all refused, and nothing is deleted.
TEST_F(PortForwardingManagerLabTest, HostileGatewayAnswersAreRefused) {
    IsolatedAppEnvironment::ensureCoreApplication();
    startHostileGateway(A::kGatewayWan);

    // The gateway passes miniupnpc's check with a public address, then answers the worker's own question with a
    // multicast one.
    const auto upnp = upnpThreadManagerInLan();
    QSignalSpy updated(upnp.get(), &WireGuard::UpnpThreadManager::publicIPUpdated);
    QSignalSpy completed(upnp.get(), &WireGuard::UpnpThreadManager::upnpDiscoveryCompleted);
    upnp->requestExternalIP(A::kClient);
    ASSERT_TRUE(waitForCompletions(completed, 1));
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(environment.countInLog(QStringLiteral("external address \"224.1.2.3\" is not a unicast IPv4 address")),
              1);

    startMapping();
    expectOneQuietRunOfFailures();
    const std::string soap = readFile(hostileLog);
    EXPECT_THAT(soap, HasSubstr("SOAP GetSpecificPortMappingEntry"));
    EXPECT_THAT(soap, Not(HasSubstr("SOAP AddPortMapping")));
    EXPECT_THAT(soap, Not(HasSubstr("SOAP DeletePortMapping")));
    const QString log = environment.currentLog();
    EXPECT_TRUE(log.contains(QStringLiteral("is mapped to 10.250.20.99 (\"??[31m??[31m"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QChar(0x1b)));
    EXPECT_FALSE(log.contains(QString(100, QChar('x'))));
    EXPECT_TRUE(log.contains(QStringLiteral("answered public port %1 for private port %2").arg(kPort + 1).arg(kPort)));
}

}  // namespace
