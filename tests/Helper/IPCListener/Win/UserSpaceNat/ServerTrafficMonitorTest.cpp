#include <gtest/gtest.h>

#include <chrono>

#include "FakeNatClock.h"
#include "Helper/IPCListener/Win/UserSpaceNat/ServerTrafficMonitor.h"
#include "NatTestPackets.h"
#include "NetworkNamespaceFixture.h"

namespace {

using namespace QuillmereTest::NatTestPackets;
using namespace std::chrono_literals;
using QuillmereTest::FakeNatClock;

NATManager::Settings onePort(std::uint16_t port) {
    NATManager::Settings settings;
    settings.portRangeStart = port;
    settings.portRangeEnd = port;
    return settings;
}

// server (192.0.2.1) -- outside (192.0.2.2), with the monitor reading the server's own sockets.
class ServerTrafficMonitorNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server = addNamespace();
        outside = addNamespace();
        connect(server, "wan0", "192.0.2.1/24", outside, "wan1", "192.0.2.2/24");
    }

    // Closes each connection only after its caller did: the caller's end then waits out TIME_WAIT and stays in the
    // socket table for the monitor's next read. Were the greeter first, the caller's end would vanish at once.
    void startGreeter() {
        start(outside,
              {"python3", "-c",
               "import socket\ns = socket.socket()\ns.bind(('192.0.2.2', 7001))\ns.listen(8)\n"
               "while True:\n    c, _ = s.accept()\n    c.recv(1)\n    c.close()\n"},
              scratchDirectory() + "/outside.log");
        ASSERT_TRUE(QuillmereTest::waitUntil(
            [&] { return run(outside, {"ss", "-ltn"}).output.find("192.0.2.2:7001") != std::string::npos; }, 10s));
    }

    std::string server, outside;
    std::shared_ptr<FakeNatClock> clock = std::make_shared<FakeNatClock>();
};

TEST_F(ServerTrafficMonitorNamespaceTest, OnlyTheHostsSocketsInTheNatsRangeOnThePublicAddressOrEveryAddressAreNoted) {
    startGreeter();
    // Held open while the monitor reads.
    start(server,
          {"python3", "-c",
           "import socket, time\n"
           "def tcp(address, port):\n"
           "    s = socket.socket()\n    s.bind((address, port))\n    return s\n"
           "def udp(address, port):\n"
           "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n    s.bind((address, port))\n    return s\n"
           "held = [tcp('192.0.2.1', 35000), udp('0.0.0.0', 35001), tcp('127.0.0.1', 35002), udp('192.0.2.1', 34999),"
           " tcp('192.0.2.1', 35003)]\n"
           "held[0].listen(1)\nheld[2].listen(1)\nheld[4].connect(('192.0.2.2', 7001))\n"
           "print('ready', flush=True)\n"
           "time.sleep(60)\n"},
          scratchDirectory() + "/sockets.log");
    ASSERT_TRUE(QuillmereTest::waitUntil(
        [&] { return run(server, {"ss", "-tan"}).output.find("192.0.2.1:35003") != std::string::npos; }, 10s));

    NATManager::Settings settings;
    settings.portRangeStart = 35000;
    settings.portRangeEnd = 35003;
    NATManager table(settings, clock);
    runInNamespace(server, [&] {
        ServerTrafficMonitor monitor(&table, "192.0.2.1");
        monitor.start();
        // Noted at once: the listening port, the connection's own port and the UDP port on every address; not
        // the socket on another address, nor the one below the range.
        EXPECT_EQ(table.hostPortCount(Protocol::TCP), 2u);
        EXPECT_EQ(table.hostPortCount(Protocol::UDP), 1u);
        monitor.stop();
    });
}

TEST_F(ServerTrafficMonitorNamespaceTest, AHostTcpConnectionFromAFixedPortKeepsThatPortOutOfTcpAllocation) {
    startGreeter();

    // No bind test: what keeps the port out is the monitor's record alone.
    NATManager table(onePort(35000), clock);
    runInNamespace(server, [&] {
        ServerTrafficMonitor monitor(&table, "192.0.2.1");
        monitor.start();
        runOk(server, {"python3", "-c",
                       "import socket\ns = socket.socket()\ns.bind(('192.0.2.1', 35000))\n"
                       "s.connect(('192.0.2.2', 7001))\ns.close()\n"});
        // Seen by a later read, and the host's packets meanwhile passed no rule of the monitor's.
        EXPECT_TRUE(QuillmereTest::waitUntil([&] { return table.hostPortCount(Protocol::TCP) == 1; },
                                             3 * ServerTrafficMonitor::kReadInterval));
        EXPECT_EQ(runOk(server, {"nft", "list", "ruleset"}), "");
        monitor.stop();
    });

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
