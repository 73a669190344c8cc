// The network-change monitor against the kernel: links and routes changed in a namespace of the test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "IsolatedAppEnvironment.h"
#include "WireGuard/LinuxNetworkChangeMonitor.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/SharedCoreApplication.h"

namespace {

using namespace std::chrono_literals;

class NetworkChangeMonitorTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped()) return;
        host = addNamespace();
        outside = addNamespace();
        connect(host, "lan0", "10.61.0.2/24", outside, "gw0", "10.61.0.1/24");
        runOk(host, {"ip", "route", "add", "default", "via", "10.61.0.1", "dev", "lan0"});
        monitor = std::make_unique<WireGuard::LinuxNetworkChangeMonitor>();
        QObject::connect(monitor.get(), &WireGuard::NetworkChangeMonitor::majorNetworkChange,
                         [this] { ++changes; });
        runInNamespace(host, [this] { monitor->start(); });
    }

    void TearDown() override {
        monitor.reset();
        NetworkNamespaceFixture::TearDown();
    }

    // Lets queued notices arrive: until expected changes were seen, then a while longer for any extra.
    int changesAfter(int expected) {
        QuillmereTest::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return changes >= expected;
            },
            3s);
        const auto settle = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < settle) QCoreApplication::processEvents();
        const int seen = changes;
        changes = 0;
        return seen;
    }

    // A veth pair with its far end in the outside namespace; the near end is up.
    void addLink(const std::string& name, const std::string& peer) {
        runOk(host, {"ip", "link", "add", name, "type", "veth", "peer", "name", peer, "netns", outside});
        runOk(host, {"ip", "link", "set", name, "up"});
        runOk(outside, {"ip", "link", "set", peer, "up"});
    }

    QuillmereTest::SharedCoreApplication application;
    std::string host;
    std::string outside;
    std::unique_ptr<WireGuard::LinuxNetworkChangeMonitor> monitor;
    int changes = 0;
};

TEST_F(NetworkChangeMonitorTest, AddingAndRemovingALinkIsOneMajorChangeEach) {
    addLink("wan1", "wan1peer");
    EXPECT_EQ(changesAfter(1), 1);
    runOk(host, {"ip", "link", "del", "wan1"});
    EXPECT_EQ(changesAfter(1), 1);
}

TEST_F(NetworkChangeMonitorTest, TunnelLinksAreIgnoredInAnyLetterCase) {
    for (const std::string name : {"utun3", "UTUN5"}) {
        addLink(name, name + "p");
        runOk(host, {"ip", "link", "set", name, "mtu", "1380"});
        runOk(host, {"ip", "link", "del", name});
    }
    EXPECT_EQ(changesAfter(0), 0);
}

TEST_F(NetworkChangeMonitorTest, MovingTheDefaultRouteToAnotherLinkIsOneMajorChange) {
    addLink("wan1", "wan1peer");
    runOk(host, {"ip", "addr", "add", "10.62.0.2/24", "dev", "wan1"});
    ASSERT_EQ(changesAfter(1), 1);
    runOk(host, {"ip", "route", "replace", "default", "via", "10.62.0.1", "dev", "wan1", "onlink"});
    EXPECT_EQ(changesAfter(1), 1);
}

TEST_F(NetworkChangeMonitorTest, OnlyStateChangesOfTheDefaultRouteLinkCountAndRepeatsAreDropped) {
    addLink("side1", "side1peer");
    ASSERT_EQ(changesAfter(1), 1);
    // Another link's state and the default link's MTU are outside what counts.
    runOk(host, {"ip", "link", "set", "side1", "down"});
    runOk(host, {"ip", "link", "set", "lan0", "mtu", "1400"});
    runOk(host, {"ip", "link", "set", "lan0", "mtu", "1400"});
    EXPECT_EQ(changesAfter(0), 0);
    // The peer's end going down takes the default link's carrier: one change, however many notices.
    runOk(outside, {"ip", "link", "set", "gw0", "down"});
    EXPECT_EQ(changesAfter(1), 1);
}

// Links of other programs come in bursts: each change of one is an info line of its own.
TEST_F(NetworkChangeMonitorTest, EachChangeOfABurstIsAnInfoLine) {
    IsolatedAppEnvironment environment;
    // One command, so that the three come as close together as another program's would.
    runOk(host, {"sh", "-c",
                 "for name in wan1 wan2 wan3; do ip link add $name type veth peer name ${name}p netns " + outside +
                     " && ip link set $name up || exit 1; done"});
    EXPECT_EQ(changesAfter(3), 3);
    int info = 0;
    int debug = 0;
    for (const QString& line : environment.currentLog().split('\n')) {
        if (!line.contains("NetworkChangeMonitor: Major network change")) continue;
        info += line.contains("] [INFO] ") ? 1 : 0;
        debug += line.contains("] [DEBUG] ") ? 1 : 0;
    }
    EXPECT_EQ(info, 3) << environment.currentLog().toStdString();
    EXPECT_EQ(debug, 0);
}

TEST_F(NetworkChangeMonitorTest, NothingIsReportedAfterStopAndStartTwiceWatchesOnce) {
    runInNamespace(host, [this] { monitor->start(); });
    addLink("wan1", "wan1peer");
    EXPECT_EQ(changesAfter(1), 1);
    monitor->stop();
    monitor->stop();
    runOk(host, {"ip", "link", "del", "wan1"});
    EXPECT_EQ(changesAfter(0), 0);
}

}  // namespace
