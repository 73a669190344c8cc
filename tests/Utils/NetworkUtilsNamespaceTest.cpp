/*
 * Runs the local network lookup against real interfaces inside network namespaces, so the result
 * does not depend on the machine's own network. Each test builds its links with ip commands, calls
 * NetworkUtils inside the namespace and checks the collected values outside it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "NetworkNamespaceFixture.h"
#include "Utils/NetworkUtils.h"

namespace {

using ::testing::UnorderedElementsAre;

// Adds nothing to the shared fixture and only gives these tests their own suite name.
class NetworkUtilsNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
};

TEST_F(NetworkUtilsNamespaceTest, ListsAddressesOfLinksThatAreUpIncludingVirtualOnes) {
    const std::string host = addNamespace();
    const std::string neighbour = addNamespace();
    connect(host, "lan0", "10.20.0.1/24", neighbour, "lan1", "10.20.0.2/24");
    // This kernel has no dummy module; ifb links are software links that are up and running the same way.
    runOk(host, {"ip", "link", "add", "dummy0", "type", "ifb"});
    runOk(host, {"ip", "addr", "add", "172.16.5.9/20", "dev", "dummy0"});
    runOk(host, {"ip", "link", "set", "dummy0", "up"});
    // An IPv6 address on a link that is up; the expected list below holds only IPv4 entries.
    runOk(host, {"ip", "-6", "addr", "add", "fd00::9/64", "dev", "dummy0"});
    runOk(host, {"ip", "link", "add", "down0", "type", "ifb"});
    runOk(host, {"ip", "addr", "add", "192.168.77.1/24", "dev", "down0"});
    // Up but without carrier (nobody holds the tunnel open): not running.
    runOk(host, {"ip", "tuntap", "add", "tun0", "mode", "tun"});
    runOk(host, {"ip", "addr", "add", "192.168.88.1/24", "dev", "tun0"});
    runOk(host, {"ip", "link", "set", "tun0", "up"});

    QList<NetworkUtils::LocalNetworkEntry> entries;
    runInNamespace(host, [&] { entries = NetworkUtils::getLocalNetworkInterfaces(); });
    EXPECT_THAT(entries, UnorderedElementsAre(NetworkUtils::LocalNetworkEntry{"10.20.0.1", "255.255.255.0"},
                                              NetworkUtils::LocalNetworkEntry{"172.16.5.9", "255.255.240.0"}));
    EXPECT_EQ(NetworkUtils::findServerIpsOnLocalNetwork(
                  {"192.168.77.5", "192.168.88.5", "172.16.12.3", "10.20.0.2", "10.20.1.2"}, entries),
              QStringList({"172.16.12.3", "10.20.0.2"}));
}

TEST_F(NetworkUtilsNamespaceTest, AMachineWithOnlyLoopbackHasNoLocalNetwork) {
    const std::string isolated = addNamespace();
    // This link has an address but is never brought up, so it must not count.
    runOk(isolated, {"ip", "link", "add", "down0", "type", "ifb"});
    runOk(isolated, {"ip", "addr", "add", "192.168.77.1/24", "dev", "down0"});

    // Both results start out wrong, so the test cannot pass on untouched values.
    QList<NetworkUtils::LocalNetworkEntry> entries{{"placeholder", "placeholder"}};
    bool serverOnLocalNetwork = true;
    runInNamespace(isolated, [&] {
        entries = NetworkUtils::getLocalNetworkInterfaces();
        serverOnLocalNetwork = NetworkUtils::isServerOnLocalNetwork({"192.168.77.5"});
    });
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_FALSE(serverOnLocalNetwork);
}

}  // namespace
