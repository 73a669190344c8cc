/*
 * Exercises the NAT table on a clock that the tests move by hand, so that timeouts can be checked
 * to the nanosecond without waiting. Outbound packets go through getOrCreateMapping, which returns
 * a NAT port or 0 for a refused flow; inbound ones go through lookupInbound or refreshInbound,
 * which answer by port, protocol and remote host. The tests then advance the clock and look at
 * what has expired, what may be reclaimed and what the caps push out. The GC tests run a real
 * thread, which has to be stopped before its results or log are final.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "FakeNatClock.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"
#include "NatTestPackets.h"
#include "Utils/CoreLogger.h"
#include "support/CapturedCoreLog.h"

namespace {

using namespace QuillmereTest::NatTestPackets;
using QuillmereTest::FakeNatClock;

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kFin = 0x01;

const std::uint32_t kOtherRemote = address("192.0.2.3");

// The protocol is part of the endpoint, so the same client port in UDP, TCP and ICMP makes three
// separate endpoints.
InternalEndpoint endpoint(std::uint16_t port, std::uint8_t protocol = kUdp) { return {kClient, port, protocol}; }

class NATManagerTest : public ::testing::Test {
protected:
    NATManager::Settings settingsWithRange(std::uint16_t start, std::uint16_t end) {
        NATManager::Settings settings;
        settings.portRangeStart = start;
        settings.portRangeEnd = end;
        return settings;
    }
    // The table shares the fixture's clock, so advancing that clock ages the mappings of a table
    // already made.
    std::unique_ptr<NATManager> makeTable(const NATManager::Settings& settings = {}) {
        return std::make_unique<NATManager>(settings, clock);
    }

    std::shared_ptr<FakeNatClock> clock = std::make_shared<FakeNatClock>();
};

TEST_F(NATManagerTest, AllocationCoversTheWholeRangeFromARandomStartWithWrapAndThenRefuses) {
    // The starting port is random, so one round could pass by luck; twenty make it likely that the
    // search also has to wrap from 109 back to 100.
    for (int round = 0; round < 20; ++round) {
        auto table = makeTable(settingsWithRange(100, 109));
        std::set<std::uint16_t> ports;
        for (std::uint16_t client = 1; client <= 10; ++client) {
            const std::uint16_t port = table->getOrCreateMapping(endpoint(client), kRemote, 4000, 0);
            ASSERT_GE(port, 100);
            ASSERT_LE(port, 109);
            ports.insert(port);
        }
        // The set swallows duplicates, so ten entries prove that ten flows got ten different
        // ports. Both ends of the range count: 100 to 109 is ten ports.
        EXPECT_EQ(ports.size(), 10u);
        // No time has passed, so none of the ten mappings is idle enough to be reclaimed and the
        // eleventh flow gets 0.
        EXPECT_EQ(table->getOrCreateMapping(endpoint(11), kRemote, 4000, 0), 0);
        // The same endpoint keeps its port whatever the destination.
        const std::uint16_t first = table->lookupNatPort(endpoint(1));
        EXPECT_EQ(table->getOrCreateMapping(endpoint(1), kOtherRemote, 5000, 0), first);
    }
}

TEST_F(NATManagerTest, AnEmptyOrInvertedRangeRefusesEveryFlow) {
    // A range starting at 0 is refused as a whole, although 1 to 10 would be usable; port 0 could
    // not be told from the value that means refusal.
    EXPECT_EQ(makeTable(settingsWithRange(0, 10))->getOrCreateMapping(endpoint(1), kRemote, 80, 0), 0);
    EXPECT_EQ(makeTable(settingsWithRange(200, 100))->getOrCreateMapping(endpoint(1), kRemote, 80, 0), 0);
}

// One way to use a mapping and the idle time it should then be allowed. The first outbound packet
// comes from the two "first" fields, and traffic adds whatever follows it, at the same clock time.
struct IdleCase {
    const char* name;
    std::uint8_t protocol;
    std::function<void(NATManager&, std::uint16_t natPort)> traffic;  // after the first outbound packet
    std::uint16_t firstDestinationPort;
    std::uint8_t firstFlags;
    std::int64_t timeoutSeconds;
};

// A mapping is still alive when exactly its timeout has passed and gone one nanosecond later. For
// plain UDP that means alive at 120 s and expired at 120 s + 1 ns.
TEST_F(NATManagerTest, EachKindOfMappingIdlesOutExactlyAfterItsTimeout) {
    const auto none = [](NATManager&, std::uint16_t) {};
    const IdleCase cases[] = {
        {"UDP to DNS only", kUdp, none, 53, 0, 20},
        {"UDP", kUdp, none, 4000, 0, 120},
        {"UDP that left DNS-only for good", kUdp,
         [](NATManager& table, std::uint16_t) { table.getOrCreateMapping(endpoint(1000), kRemote, 53, 0); }, 4000, 0,
         120},
        {"TCP before any answer", kTcp, none, 80, kSyn, 240},
        {"TCP established", kTcp,
         [](NATManager& table, std::uint16_t natPort) { table.refreshInbound(kTcp, natPort, kRemote, kSyn | kAck); },
         80, kSyn, 7440},
        {"TCP closing after an inbound FIN", kTcp,
         [](NATManager& table, std::uint16_t natPort) {
             // The inbound ACK makes the connection established first, so the FIN has to bring the
             // timeout down from 7440 s to 240 s. Without it the case could pass on the 240 s of
             // an unanswered connection.
             table.refreshInbound(kTcp, natPort, kRemote, kAck);
             table.refreshInbound(kTcp, natPort, kRemote, kFin | kAck);
         },
         80, kSyn, 240},
        {"TCP closing after an outbound FIN", kTcp,
         [](NATManager& table, std::uint16_t natPort) {
             table.refreshInbound(kTcp, natPort, kRemote, kAck);
             // An outbound FIN has no call of its own: it arrives through getOrCreateMapping like
             // the other outbound packets, and the flags argument carries it.
             table.getOrCreateMapping(endpoint(1000, kTcp), kRemote, 80, kFin | kAck);
         },
         80, kSyn, 240},
        {"ICMP echo", kIcmp, none, 0, 0, 60},
    };
    for (const auto& idle : cases) {
        SCOPED_TRACE(idle.name);
        // Each case gets a fresh table, but the clock runs on from the case before; only the time
        // since the first packet matters.
        auto table = makeTable();
        const InternalEndpoint client = endpoint(1000, idle.protocol);
        const std::uint16_t natPort =
            table->getOrCreateMapping(client, kRemote, idle.firstDestinationPort, idle.firstFlags);
        ASSERT_NE(natPort, 0);
        idle.traffic(*table, natPort);
        clock->advanceSeconds(idle.timeoutSeconds);
        // These lookups only read. If one of them renewed the mapping, it would still be alive
        // after the extra nanosecond.
        EXPECT_EQ(table->lookupNatPort(client), natPort);
        EXPECT_EQ(table->lookupInbound(idle.protocol, natPort, kRemote).status, InboundLookup::Permitted);
        clock->advance(1);
        // Expiry takes effect in the lookups themselves, before any garbage collection;
        // collectGarbage then removes the entry from the count.
        EXPECT_EQ(table->lookupNatPort(client), 0);
        EXPECT_EQ(table->lookupInbound(idle.protocol, natPort, kRemote).status, InboundLookup::NoMapping);
        table->collectGarbage();
        EXPECT_EQ(table->mappingCount(), 0u);
    }
}

TEST_F(NATManagerTest, InboundIsFilteredByTheRemoteHostsTheMappingSentToAndTheirAge) {
    auto table = makeTable();
    const std::uint16_t natPort = table->getOrCreateMapping(endpoint(1000), kRemote, 4000, 0);
    EXPECT_EQ(table->lookupInbound(kUdp, natPort, kRemote).status, InboundLookup::Permitted);
    EXPECT_EQ(table->lookupInbound(kUdp, natPort, kRemote).endpoint, endpoint(1000));
    // The two refusals differ: NotPermitted means the port is mapped but this host was never sent
    // to, while NoMapping means that the port has no mapping in this protocol, as with TCP here.
    EXPECT_EQ(table->lookupInbound(kUdp, natPort, kOtherRemote).status, InboundLookup::NotPermitted);
    EXPECT_EQ(table->lookupInbound(kTcp, natPort, kRemote).status, InboundLookup::NoMapping);
    EXPECT_EQ(table->refreshInbound(kUdp, natPort, kOtherRemote, 0).status, InboundLookup::NotPermitted);

    // The mapping lives on through another remote host; the first one's permission lapses on its own.
    clock->advanceSeconds(100);
    table->getOrCreateMapping(endpoint(1000), kOtherRemote, 4000, 0);
    // At 121 s the first host was last sent to 121 s ago, past the 120 s limit, and the second one
    // 21 s ago. The mapping itself was renewed at 100 s and keeps its port.
    clock->advanceSeconds(21);
    EXPECT_EQ(table->lookupInbound(kUdp, natPort, kRemote).status, InboundLookup::NotPermitted);
    EXPECT_EQ(table->lookupInbound(kUdp, natPort, kOtherRemote).status, InboundLookup::Permitted);
}

TEST_F(NATManagerTest, AFullRangeHandsTheLeastRecentlyUsedReclaimableMappingToTheNewFlow) {
    auto table = makeTable(settingsWithRange(100, 102));
    const std::uint16_t oldest = table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0);
    clock->advanceSeconds(1);
    table->getOrCreateMapping(endpoint(2), kRemote, 4000, 0);
    clock->advanceSeconds(1);
    table->getOrCreateMapping(endpoint(3), kRemote, 4000, 0);
    // The clock is now at 30 s from the first flow, so the three have been idle for 30, 29 and 28
    // s.
    clock->advanceSeconds(28);
    // Only the first has been idle for 30 s.
    EXPECT_EQ(table->getOrCreateMapping(endpoint(4), kRemote, 4000, 0), oldest);
    EXPECT_EQ(table->lookupNatPort(endpoint(1)), 0);
    EXPECT_EQ(table->lookupInbound(kUdp, oldest, kRemote).endpoint, endpoint(4));
    // The next candidate has been idle for only 29 s and the reclaimed port was used just now, so
    // nothing is left to take over.
    EXPECT_EQ(table->getOrCreateMapping(endpoint(5), kRemote, 4000, 0), 0);
}

TEST_F(NATManagerTest, ADnsOnlyFlowIsReclaimableAfterFiveSeconds) {
    // With one port in the range, a second flow can only get it by taking it from the first.
    auto table = makeTable(settingsWithRange(100, 100));
    const std::uint16_t port = table->getOrCreateMapping(endpoint(1), kRemote, 53, 0);
    clock->advanceSeconds(4);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 53, 0), 0);
    // Five seconds exactly is already enough to reclaim, whereas an idle timeout must be exceeded
    // before a mapping expires.
    clock->advanceSeconds(1);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 53, 0), port);
}

class NATManagerLogTest : public NATManagerTest {
protected:
    int countInLog(const std::string& text) const {
        const std::string content = log.text();
        int count = 0;
        // The search resumes one character after each hit, so overlapping matches would be counted
        // too.
        for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
        return count;
    }
    QuillmereTest::CapturedCoreLog log{"natmanager"};
};

// The flow is refused three times, at 0 s, at 10 s and at 10 s + 1 ns. The second refusal falls
// within the ten seconds and stays silent, so the count goes from 1 to 2 only with the third.
TEST_F(NATManagerLogTest, ARefusedFlowIsWarnedAboutAtMostOncePerTenSeconds) {
    auto table = makeTable(settingsWithRange(100, 100));
    const std::string warning =
        "[NATManager] All 1 UDP ports are in use and none idle for 30s (5s for DNS); dropping new flows.";
    table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 4000, 0), 0);
    clock->advanceSeconds(10);
    table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 4000, 0), 0);
    EXPECT_EQ(countInLog(warning), 1);
    clock->advance(1);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 4000, 0), 0);
    EXPECT_EQ(countInLog(warning), 2);
}

TEST_F(NATManagerLogTest, TheGcThreadsStatisticsAreOneEntry) {
    auto table = makeTable();
    table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0);
    table->startGcThread();
    // Three lines in one entry, which the helper's log keeps on one line with its breaks escaped.
    const std::regex statistics(R"(\] \[NATManager\] NAT Table Size: \d+\\n\[NATManager\] System TCP Ports in Use: \d+)"
                                R"(\\n\[NATManager\] System UDP Ports in Use: \d+\\n\n)");
    // The deadline is in real time while the table runs on the fake clock: each pass moves the
    // table by one second and sleeps 5 ms, so a broken thread fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countInLog("NAT Table Size") == 0 && std::chrono::steady_clock::now() < deadline) {
        clock->advanceSeconds(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop leaves once an entry shows, which keeps the fake time from running on to a second
    // one. Stopping the thread before the log is read means that no entry can arrive between the
    // checks.
    table->stopGcThread();
    const std::string text = log.text();
    EXPECT_EQ(countInLog("NAT Table Size"), 1) << text;
    EXPECT_TRUE(std::regex_search(text, statistics)) << text;
}

// The seventeenth host meets a cap of 16, and hosts 1 to 3 go: one more than the eighth, 16 / 8 =
// 2. Only 16 s have passed by then, far below the 120 s after which permissions lapse, so age
// cannot be the cause.
TEST_F(NATManagerTest, ANewRemoteHostBeyondTheCapDropsTheOldestEighth) {
    NATManager::Settings settings;
    settings.maxRemoteHostsPerMapping = 16;
    auto table = makeTable(settings);
    std::uint16_t natPort = 0;
    for (std::uint32_t host = 1; host <= 16; ++host) {
        // The sum is 192.0.2.x in host order, and htonl turns it into the network order the table
        // takes: host 5 becomes 192.0.2.5.
        natPort = table->getOrCreateMapping(endpoint(1), htonl(0xC0000200 + host), 4000, 0);
        clock->advanceSeconds(1);
    }
    table->getOrCreateMapping(endpoint(1), htonl(0xC0000200 + 17), 4000, 0);
    for (std::uint32_t host = 1; host <= 17; ++host) {
        SCOPED_TRACE(host);
        EXPECT_EQ(table->lookupInbound(kUdp, natPort, htonl(0xC0000200 + host)).status,
                  host <= 3 ? InboundLookup::NotPermitted : InboundLookup::Permitted);
    }
}

TEST_F(NATManagerTest, RemoteHostsAcrossAllMappingsAreCappedAndTheOldestEighthGoes) {
    NATManager::Settings settings;
    settings.maxRemoteHosts = 16;
    auto table = makeTable(settings);
    // Four flows with four hosts each, one host a second: host n is the (n+1)-th remembered.
    std::vector<std::uint16_t> natPorts;
    // The numbering runs through the flows: flow 2 with host 1 is (2 - 1) * 4 + 1 = 5. Dividing by
    // 4 leads back to the flow, so host 5 is looked up on natPorts[1].
    for (std::uint16_t flow = 1; flow <= 4; ++flow) {
        for (std::uint32_t host = 0; host < 4; ++host) {
            const std::uint16_t natPort =
                table->getOrCreateMapping(endpoint(flow), htonl(0xC0000200 + (flow - 1) * 4 + host), 4000, 0);
            if (host == 0) natPorts.push_back(natPort);
            clock->advanceSeconds(1);
        }
    }
    EXPECT_EQ(table->remoteHostCount(), 16u);
    table->getOrCreateMapping(endpoint(5), kOtherRemote, 4000, 0);
    EXPECT_EQ(table->remoteHostCount(), 14u);
    for (std::uint32_t host = 0; host < 16; ++host) {
        SCOPED_TRACE(host);
        EXPECT_EQ(table->lookupInbound(kUdp, natPorts[host / 4], htonl(0xC0000200 + host)).status,
                  host <= 2 ? InboundLookup::NotPermitted : InboundLookup::Permitted);
    }
    // What leaves with its mapping leaves the count too.
    clock->advanceSeconds(200);
    table->collectGarbage();
    EXPECT_EQ(table->remoteHostCount(), 0u);
}

TEST_F(NATManagerTest, RemovingASubnetDropsOnlyTheMappingsOfItsClients) {
    auto table = makeTable();
    // Both clients use port 1000, so only the address under the mask can tell which mapping
    // belongs to the removed subnet.
    const InternalEndpoint inside{address("10.9.0.7"), 1000, kUdp};
    const std::uint16_t gone = table->getOrCreateMapping(inside, kRemote, 4000, 0);
    const std::uint16_t kept = table->getOrCreateMapping(endpoint(1000), kRemote, 4000, 0);
    table->removeMappingsWithin(address("10.9.0.0"), address("255.255.255.0"));
    EXPECT_EQ(table->lookupInbound(kUdp, gone, kRemote).status, InboundLookup::NoMapping);
    EXPECT_EQ(table->lookupInbound(kUdp, kept, kRemote).status, InboundLookup::Permitted);
    EXPECT_EQ(table->remoteHostCount(), 1u);
}

TEST_F(NATManagerTest, HostPortsAreKeptOutOfTheirOwnProtocolUntilTheyAge) {
    auto table = makeTable(settingsWithRange(100, 100));
    table->noteHostPortInUse(100, kTcp);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1, kTcp), kRemote, 80, kSyn), 0);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1, kUdp), kRemote, 80, 0), 100);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1, kIcmp), kRemote, 0, 0), 100);
    // The note still holds at exactly 60 s and lapses one nanosecond later, when expireHostPorts
    // is called again.
    clock->advanceSeconds(60);
    table->expireHostPorts();
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1, kTcp), kRemote, 80, kSyn), 0);
    clock->advance(1);
    table->expireHostPorts();
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1, kTcp), kRemote, 80, kSyn), 100);
}

TEST_F(NATManagerTest, APortTheBindTestFindsTakenIsSkippedForItsHoldTimeWithoutAskingAgain) {
    auto table = makeTable(settingsWithRange(100, 101));
    int probes = 0;
    // The probe claims that port 100 is taken and counts the UDP questions. Wherever the random
    // start falls, the first flow therefore ends up on 101.
    table->setHostPortProbe([&probes](Protocol protocol, unsigned short port) {
        if (protocol == Protocol::UDP) ++probes;
        return port == 100;
    });
    EXPECT_EQ(table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0), 101);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(2), kRemote, 4000, 0), 0);
    const int probesSoFar = probes;
    // Ports 100 and 101 need at most one question each. Afterwards 100 is on hold and 101 is
    // mapped, so the third flow must be refused without another bind test.
    EXPECT_LE(probesSoFar, 2);
    EXPECT_EQ(table->getOrCreateMapping(endpoint(3), kRemote, 4000, 0), 0);
    EXPECT_EQ(probes, probesSoFar);
    // ICMP identifiers are no host ports.
    EXPECT_NE(table->getOrCreateMapping(endpoint(1, kIcmp), kRemote, 0, 0), 0);
    EXPECT_EQ(probes, probesSoFar);
}

TEST_F(NATManagerTest, TheGcThreadCollectsOnTheTablesClockAndStopsAtOnce) {
    auto table = makeTable();
    table->getOrCreateMapping(endpoint(1), kRemote, 4000, 0);
    table->noteHostPortInUse(35000, kTcp);
    table->startGcThread();
    // At exactly 120 s the UDP mapping is still valid, so it takes the further seconds added in
    // the loop to make it expire. The noted TCP port is past its 60 s already.
    clock->advanceSeconds(120);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((table->mappingCount() != 0 || table->hostPortCount(Protocol::TCP) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
        clock->advanceSeconds(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(table->mappingCount(), 0u);
    EXPECT_EQ(table->hostPortCount(Protocol::TCP), 0u);
    table->stopGcThread();
}

TEST(NATManagerStopTest, StoppingWakesAGcThreadInTheMiddleOfItsTenSecondWait) {
    for (int round = 0; round < 20; ++round) {
        // This table is built without the fake clock, so the thread's wait passes in real time. A
        // stop that did not wake it would take longer than the two seconds allowed.
        NATManager table;
        table.startGcThread();
        // Every other round the thread is surely asleep in its wait; the others race its first check.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto started = std::chrono::steady_clock::now();
        table.stopGcThread();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        // Starting again shows that a stopped table can be reused. This thread is still running
        // when the table is destroyed at the end of the round, so destruction without a stop is
        // covered as well.
        table.startGcThread();
    }
}

}  // namespace
