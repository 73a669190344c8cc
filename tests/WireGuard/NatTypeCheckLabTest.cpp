// The program's NAT-type check through a real helper behind each of the NAT lab's routers: the record it
// caches is what a server's device mode announcement publishes.
#include <gtest/gtest.h>

#include <QTest>
#include <nlohmann/json.hpp>

#include "FakeLinkClock.h"
#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "NatLabFixture.h"
#include "Signalling/DeviceModePayload.h"
#include "TunnelLayerDriver.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkAddressManager.h"

namespace QuillmereTest {
namespace {

using WireGuard::NatTypeCheckManager;

// The helper's check waits up to 3 s per exchange; a few of them at most.
constexpr int kCheckLimitMs = 30000;

struct NatKindCase {
    NatKind kind;
    const char* behavior;
    const char* filtering;
    const char* externalIp;
};

void PrintTo(const NatKindCase& natCase, std::ostream* out) { *out << natKindName(natCase.kind); }

class NatTypeCheckLabTest : public NatLabFixture<HelperTunnelFixture>,
                            public ::testing::WithParamInterface<NatKindCase> {
protected:
    void SetUp() override {
        NatLabFixture<HelperTunnelFixture>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment = std::make_unique<IsolatedAppEnvironment>();
        IsolatedAppEnvironment::ensureCoreApplication();
    }

    void TearDown() override {
        device.reset();
        NatLabFixture<HelperTunnelFixture>::TearDown();
        environment.reset();
    }

    std::unique_ptr<IsolatedAppEnvironment> environment;
    std::unique_ptr<TunnelLayerDriver> device;
};

TEST_P(NatTypeCheckLabTest, ServerPublishesTheNatTypeOfTheRouterItIsBehind) {
    const auto& expected = GetParam();
    const auto lab = buildNatLab(expected.kind);
    startStunServer(lab);
    const auto helper = startHelper(lab.client, {"--stun-servers", stunServerOption()});
    device = std::make_unique<TunnelLayerDriver>("server-user", helper.socketPath);
    ASSERT_TRUE(device->wrapper().initialize()) << device->wrapper().getLastError();

    const auto clock = std::make_shared<FakeLinkClock>();
    NatTypeCheckManager::Host host;
    host.shuttingDown = [] { return false; };
    host.servicesPresent = [] { return true; };
    host.helperReady = [] { return true; };
    host.connectionWorkActive = [] { return false; };
    host.checkNatType = [this] { return device->wrapper().checkNatType(); };
    NatTypeCheckManager check(clock, device->addresses(), std::move(host));
    int changes = 0;
    QObject::connect(&check, &NatTypeCheckManager::natTypeChanged, [&] { ++changes; });
    check.onNetworkChange();
    clock->advance(NatTypeCheckManager::kDebounceMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 1; }, kCheckLimitMs)) << helperLog(helper);

    DeviceModePayload payload;
    payload.mode = "server";
    payload.setNatType(device->addresses()->getNatTypeInfo());
    payload.server =
        DeviceModePayload::ServerSide{ConfigTypes::generatePrivateKey(), "100.101.0.1/16", 33535, {}, {}, {}};
    const auto published = payload.build();
    EXPECT_EQ(published.at("nat_behavior"), expected.behavior);
    EXPECT_EQ(published.at("nat_filtering"), expected.filtering);
    EXPECT_EQ(published.at("public_ip"), expected.externalIp);
}

INSTANTIATE_TEST_SUITE_P(
    NatKinds, NatTypeCheckLabTest,
    ::testing::Values(NatKindCase{NatKind::None, "BEHAVIOR_EIM", "FILTERING_EIF", NatLabAddresses::kClient},
                      NatKindCase{NatKind::EndpointIndependentMappingPortDependentFiltering, "BEHAVIOR_EIM",
                                  "FILTERING_APDF", NatLabAddresses::kRouterWan},
                      NatKindCase{NatKind::Symmetric, "BEHAVIOR_SYM", "FILTERING_APDF", NatLabAddresses::kRouterWan}),
    [](const auto& info) {
        std::string name = natKindName(info.param.kind);
        std::erase(name, '-');
        return name;
    });

}  // namespace
}  // namespace QuillmereTest
