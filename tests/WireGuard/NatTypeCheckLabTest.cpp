// The program's NAT-type check through a real helper behind each of the NAT lab's routers: the record it
// caches is what a server's device mode announcement publishes, and what the web service lists to the owner's
// other devices.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <nlohmann/json.hpp>

#include "DevServiceFixture.h"
#include "FakeLinkClock.h"
#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "NatLabFixture.h"
#include "Signalling/DeviceModeAnnouncer.h"
#include "Signalling/DeviceModePayload.h"
#include "Signalling/IDeviceModeSource.h"
#include "TunnelLayerDriver.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkAddressManager.h"

namespace QuillmereTest {
namespace {

using WireGuard::NatTypeCheckManager;

// The helper's check waits up to 3 s per exchange; a few of them at most.
constexpr int kCheckLimitMs = 30000;

// The web service of the test, started beside the lab (its fixture's set-up and helpers, without its test).
class LabService : public DevServiceTest::DevServiceFixture {
public:
    using DevServiceFixture::link;
    using DevServiceFixture::mint;
    using DevServiceFixture::SetUp;
    using DevServiceFixture::TearDown;
    void TestBody() override {}
};

// A server whose tunnel is up and whose NAT record is the address manager's, as the application core answers
// the announcer.
class CheckedServer : public IDeviceModeSource {
public:
    CheckedServer(std::shared_ptr<WireGuard::NetworkAddressManager> addresses, QString publicIp)
        : addresses(std::move(addresses)), publicIp(std::move(publicIp)) {}

    QString deviceName() const override { return QStringLiteral("Lab server"); }
    bool hasAddressManager() const override { return true; }
    void readNetwork(DeviceModePayload& payload) const override { payload.setNatType(addresses->getNatTypeInfo()); }
    ServerTunnel serverTunnel() const override { return ServerTunnel::Up; }
    DeviceModePayload::ServerSide serverSide() const override {
        return {privateKey, QStringLiteral("100.101.0.1/16"), 33535, std::nullopt, {}, publicIp};
    }
    QString currentPublicIp() const override { return publicIp; }

private:
    std::shared_ptr<WireGuard::NetworkAddressManager> addresses;
    QString publicIp;
    ConfigTypes::KeyBytes privateKey = ConfigTypes::generatePrivateKey();
};

class NatTypeCheckLabTest : public NatLabFixture<HelperTunnelFixture>,
                            public ::testing::WithParamInterface<NatKindCase> {
protected:
    void SetUp() override {
        NatLabFixture<HelperTunnelFixture>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment = std::make_unique<IsolatedAppEnvironment>();
        IsolatedAppEnvironment::ensureCoreApplication();
        service.SetUp();
    }

    void TearDown() override {
        service.TearDown();
        device.reset();
        NatLabFixture<HelperTunnelFixture>::TearDown();
        environment.reset();
    }

    std::unique_ptr<IsolatedAppEnvironment> environment;
    LabService service;
    std::unique_ptr<TunnelLayerDriver> device;
};

TEST_P(NatTypeCheckLabTest, ServerPublishesTheNatTypeOfTheRouterItIsBehindToTheService) {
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

    // The server announces itself with the record; the service lists it so to another device of the owner.
    const auto owner = service.mint("owner@lab.test");
    const QString serverId = "5d7c8f3e-0f3b-4a8e-9a44-6f1c2b3a4d5e";
    auto serverLink = service.link(serverId, owner.token);
    ASSERT_TRUE(serverLink->isOpen());
    ASSERT_TRUE(serverLink->waitFor("VPN_SERVER_LIST"));
    const CheckedServer source(device->addresses(), expected.externalIp);
    nlohmann::json announced;
    DeviceModeAnnouncer announcer(source, [&](const nlohmann::json& payload) {
        announced = payload;
        serverLink->send("VPN_DEVICE_MODE_UPDATE",
                         QJsonDocument::fromJson(QByteArray::fromStdString(payload.dump())).object());
        return true;
    });
    ASSERT_TRUE(announcer.sendDeviceModeUpdate("server"));
    EXPECT_EQ(announced.at("nat_behavior"), expected.behavior);
    EXPECT_EQ(announced.at("nat_filtering"), expected.filtering);
    EXPECT_EQ(announced.at("public_ip"), expected.externalIp);
    // The service answers in order: once the peer list is back, the announcement has been taken.
    serverLink->send("VPN_PEERLIST_REQUEST", {{"device_id", serverId}});
    ASSERT_TRUE(serverLink->waitFor("VPN_PEERLIST_RESPONSE"));

    const auto clientLink = service.link("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", owner.token);
    const auto list = clientLink->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->payload.toArray().size(), 1);
    const QJsonObject entry = list->payload.toArray().first().toObject();
    EXPECT_EQ(entry.value("nat_behavior").toString().toStdString(), expected.behavior);
    EXPECT_EQ(entry.value("nat_filtering").toString().toStdString(), expected.filtering);
    EXPECT_EQ(entry.value("public_ip").toString().toStdString(), expected.externalIp);
}

INSTANTIATE_TEST_SUITE_P(NatKinds, NatTypeCheckLabTest, ::testing::ValuesIn(classifiableNatKinds()),
                         [](const auto& info) { return natKindCaseName(info.param); });

}  // namespace
}  // namespace QuillmereTest
