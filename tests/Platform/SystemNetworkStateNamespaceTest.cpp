// Route lookups, route records and their clean-up against the real routing table of a test namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "NetworkNamespaceFixture.h"
#include "Platform/SystemNetworkState.h"

namespace {

// Builds a host with two ordinary links to one neighbour and a tunnel-like link, all in test
// namespaces, so that routes can be changed without touching the machine's own table.
class SystemNetworkStateNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        // A skip or fatal failure in the base only leaves the base's SetUp(), so it has to be
        // checked here before any namespace is used.
        if (IsSkipped() || HasFatalFailure()) return;
        host_ = addNamespace();
        const std::string neighbour = addNamespace();
        connect(host_, "wan0", "10.20.0.1/24", neighbour, "peer0", "10.20.0.254/24");
        connect(host_, "wan1", "10.21.0.1/24", neighbour, "peer1", "10.21.0.254/24");
        // A tunnel-like link: point-to-point, no local network behind it.
        runOk(host_, {"ip", "tuntap", "add", "dev", "tun9", "mode", "tun"});
        runOk(host_, {"ip", "link", "set", "tun9", "up"});
    }

    // Reads the kernel's index from inside the namespace, since the same link name may have
    // another index elsewhere. The tests compare it with interfaceLuid.
    std::uint64_t indexOf(const std::string& link) {
        return std::stoull(runOk(host_, {"cat", "/sys/class/net/" + link + "/ifindex"}));
    }

    std::string host_;
};

TEST_F(SystemNetworkStateNamespaceTest, DefaultGatewayIsTheLowestMetricAndNeverAnOnLinkTunnelRoute) {
    runOk(host_, {"ip", "route", "add", "default", "via", "10.20.0.254", "metric", "25"});
    runOk(host_, {"ip", "route", "add", "default", "via", "10.21.0.254", "metric", "10"});
    // This route has the lowest metric, 1, but names no gateway, so it must be passed over. Of the
    // other two, metric 10 wins over 25.
    runOk(host_, {"ip", "route", "add", "default", "dev", "tun9", "metric", "1"});
    const std::uint64_t wan1 = indexOf("wan1");
    runInNamespace(host_, [&] {
        const auto gateway = SystemNetworkState::findDefaultGateway();
        ASSERT_TRUE(gateway.has_value());
        EXPECT_EQ(gateway->gateway, "10.21.0.254");
        EXPECT_EQ(gateway->interfaceLuid, wan1);
    });
}

TEST_F(SystemNetworkStateNamespaceTest, RouteToPicksTheLongestOnLinkNetwork) {
    runOk(host_, {"ip", "route", "add", "192.168.0.0/16", "dev", "wan0"});
    runOk(host_, {"ip", "route", "add", "192.168.1.0/24", "dev", "wan1"});
    runOk(host_, {"ip", "route", "add", "192.168.1.20/32", "dev", "wan0"});
    runOk(host_, {"ip", "route", "add", "172.16.0.0/12", "dev", "tun9"});
    runOk(host_, {"ip", "route", "add", "198.51.100.0/24", "via", "10.20.0.254"});
    const std::uint64_t wan0 = indexOf("wan0");
    const std::uint64_t wan1 = indexOf("wan1");
    runInNamespace(host_, [&] {
        EXPECT_EQ(SystemNetworkState::findRouteTo("192.168.1.20"),
                  (EndpointRouteRecord{"192.168.1.0", 24, "0.0.0.0", wan1}));
        // Only the /16 on wan0 holds this address.
        EXPECT_EQ(SystemNetworkState::findRouteTo("192.168.7.1"),
                  (EndpointRouteRecord{"192.168.0.0", 16, "0.0.0.0", wan0}));
        // The tunnel link is the only match here, and the next address is reached only through a
        // gateway. Neither counts as an on-link network, so both give no route, as does text that
        // is no address.
        EXPECT_EQ(SystemNetworkState::findRouteTo("172.16.0.5"), std::nullopt);
        EXPECT_EQ(SystemNetworkState::findRouteTo("198.51.100.7"), std::nullopt);
        EXPECT_EQ(SystemNetworkState::findRouteTo("not an address"), std::nullopt);
    });
}

TEST_F(SystemNetworkStateNamespaceTest, RemovalTakesOnlyRoutesThisProgramInstalled) {
    const EndpointRouteRecord own{"203.0.113.7", 32, "10.20.0.254", indexOf("wan0")};
    const EndpointRouteRecord foreign{"203.0.113.8", 32, "10.20.0.254", indexOf("wan0")};
    runOk(host_, {"ip", "route", "add", "203.0.113.8/32", "via", "10.20.0.254", "dev", "wan0", "metric", "1"});
    runInNamespace(host_, [&] {
        EXPECT_EQ(own.install(1), EndpointRouteRecord::kInstalled);
        EXPECT_EQ(own.install(1), EndpointRouteRecord::kAlreadyPresent);
        // A route made by someone else is no route of the program's own: the program's goes in beside it,
        // and only the program's comes out again.
        EXPECT_EQ(foreign.install(1), EndpointRouteRecord::kInstalled);
        EXPECT_EQ(foreign.remove(), EndpointRouteRecord::kInstalled);
        // The other party's route to the same address is still in the table, and must not be
        // reported or removed as the program's own.
        EXPECT_EQ(foreign.remove(), EndpointRouteRecord::kNotFound);
        EXPECT_EQ(own.remove(), EndpointRouteRecord::kInstalled);
        EXPECT_EQ(own.remove(), EndpointRouteRecord::kNotFound);
    });
    const std::string routes = runOk(host_, {"ip", "route", "show"});
    // The listing shows a host route without its /32, so the searches use the bare address.
    EXPECT_EQ(routes.find("203.0.113.7"), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.8 via 10.20.0.254"), std::string::npos) << routes;
}

TEST_F(SystemNetworkStateNamespaceTest, RecordedRoutesAreRemovedAndTheRecordCleared) {
    const std::string directory = scratchDirectory() + "/state";
    std::filesystem::create_directories(directory);
    const Os::StateFile state(SystemNetworkState::stateFilePath(directory));
    const EndpointRouteRecord installed{"203.0.113.7", 32, "10.20.0.254", indexOf("wan0")};
    // Recorded but never installed, it stands for a route that vanished before the clean-up. It
    // must not stop the other removal or turn the result into a failure.
    const EndpointRouteRecord gone{"203.0.113.9", 32, "0.0.0.0", indexOf("wan1")};
    std::string message;
    // A failed ASSERT inside the lambda leaves only the lambda, and the starting value then makes
    // the check after it fail as well.
    bool removed = false;
    runInNamespace(host_, [&] {
        ASSERT_EQ(installed.install(1), EndpointRouteRecord::kInstalled);
        ASSERT_TRUE(SystemNetworkState::saveEndpointRoutes(state, {installed, gone}));
        removed = SystemNetworkState::removeRecordedEndpointRoutes(state, &message);
    });
    EXPECT_TRUE(removed);
    EXPECT_EQ(message, "Removed endpoint route " + installed.describe() + "; Endpoint route " + gone.describe() +
                           " was already gone");
    // The record must be gone although one of its routes was not found, so a later clean-up does
    // not try it again.
    EXPECT_EQ(state.read("EndpointRoutes"), std::nullopt);
    EXPECT_EQ(runOk(host_, {"ip", "route", "show"}).find("203.0.113.7"), std::string::npos);
}

}  // namespace
