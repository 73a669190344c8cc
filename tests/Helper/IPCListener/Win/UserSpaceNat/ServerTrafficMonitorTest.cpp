#include <gtest/gtest.h>

#include <functional>

#include "FakeNatClock.h"
#include "Helper/IPCListener/Win/UserSpaceNat/ServerTrafficMonitor.h"
#include "InNamespaceRunner.h"
#include "NetworkNamespaceFixture.h"

namespace {

using QuillmereTest::FakeNatClock;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

NATManager::Settings onePort(std::uint16_t port) {
    NATManager::Settings settings;
    settings.portRangeStart = port;
    settings.portRangeEnd = port;
    return settings;
}

std::vector<std::uint8_t> header(std::uint8_t protocol, std::uint16_t sourcePort) {
    std::vector<std::uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[9] = protocol;
    packet[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    packet[21] = static_cast<std::uint8_t>(sourcePort);
    return packet;
}

TEST(ServerTrafficMonitorPacketTest, OnlyTheSourcePortOfAWholeTcpOrUdpIpv4PacketIsNoted) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::uint8_t protocol;
        bool noted;
    };
    const Case cases[] = {
        {"TCP", [](auto&) {}, kTcp, true},
        {"UDP", [](auto&) {}, kUdp, true},
        {"ICMP", [](auto&) {}, 1, false},
        {"not IPv4", [](auto& p) { p[0] = 0x60; }, kTcp, false},
        {"header longer than the copy", [](auto& p) { p[0] = 0x4F; }, kTcp, false},
        {"later fragment", [](auto& p) { p[7] = 1; }, kUdp, false},
        {"truncated", [](auto& p) { p.resize(21); }, kTcp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NATManager table(onePort(35000));
        auto packet = header(c.protocol, 35000);
        c.change(packet);
        ServerTrafficMonitor::notePacket(table, packet.data(), packet.size());
        const std::size_t noted = table.hostPortCount(Protocol::TCP) + table.hostPortCount(Protocol::UDP);
        EXPECT_EQ(noted, c.noted ? 1u : 0u);
    }
}

using QuillmereTest::InNamespaceRunner;

// server (192.0.2.1) -- outside (192.0.2.2), with the monitor reading the server's own packets.
class ServerTrafficMonitorNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server = addNamespace();
        outside = addNamespace();
        connect(server, "wan0", "192.0.2.1/24", outside, "wan1", "192.0.2.2/24");
        runner = std::make_unique<InNamespaceRunner>(
            [this](const std::vector<std::string>& argv) { return inNamespace(server, argv); });
    }

    std::string server, outside;
    std::unique_ptr<InNamespaceRunner> runner;
    std::shared_ptr<FakeNatClock> clock = std::make_shared<FakeNatClock>();
};

TEST_F(ServerTrafficMonitorNamespaceTest, AHostTcpConnectionFromAFixedPortKeepsThatPortOutOfTcpAllocation) {
    start(outside,
          {"python3", "-c",
           "import socket\ns = socket.socket()\ns.bind(('192.0.2.2', 7001))\ns.listen(1)\n"
           "while True:\n    c, _ = s.accept()\n    c.close()\n"},
          scratchDirectory() + "/outside.log");
    ASSERT_TRUE(QuillmereTest::waitUntil(
        [&] {
            return run(outside, {"ss", "-ltn"}).output.find("192.0.2.2:7001") != std::string::npos;
        },
        std::chrono::seconds(10)));

    // No bind test: what keeps the port out is the monitor's record alone.
    NATManager table(onePort(35000), clock);
    NatDiversion diversion(*runner);
    runInNamespace(server, [&] {
        ServerTrafficMonitor monitor(&table, "192.0.2.1", diversion);
        monitor.start();
        EXPECT_NE(runOk(server, {"nft", "list", "ruleset"}).find("queue num 7102"), std::string::npos);
        runOk(server, {"python3", "-c",
                       "import socket\ns = socket.socket()\ns.bind(('192.0.2.1', 35000))\n"
                       "s.connect(('192.0.2.2', 7001))\ns.close()\n"});
        EXPECT_EQ(table.hostPortCount(Protocol::TCP), 1u);
        monitor.stop();
    });
    EXPECT_EQ(runOk(server, {"nft", "list", "ruleset"}), "");

    EXPECT_EQ(table.getOrCreateMapping({0x0200080A, 5000, kTcp}, 0x020200C0, 80, 0x02), 0);
    EXPECT_EQ(table.getOrCreateMapping({0x0200080A, 5000, kUdp}, 0x020200C0, 80, 0), 35000);
    clock->advanceSeconds(60);
    table.expireHostPorts();
    EXPECT_EQ(table.getOrCreateMapping({0x0200080A, 5000, kTcp}, 0x020200C0, 80, 0x02), 0);
    clock->advance(1);
    table.expireHostPorts();
    EXPECT_EQ(table.getOrCreateMapping({0x0200080A, 5000, kTcp}, 0x020200C0, 80, 0x02), 35000);
}

}  // namespace
