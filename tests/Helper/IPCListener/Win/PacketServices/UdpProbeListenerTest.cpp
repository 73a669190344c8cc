/*
 * Drives UdpProbeListener in two ways. The socket tests start it, send real datagrams through
 * ProbeSender and wait for a first echo before they measure anything, because a running listener
 * may still be waiting to bind. The table and log tests never start it: they call its recording
 * methods directly and move a FakeWallClock by hand, so ages, pruning and summary windows come out
 * exact without waiting.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Helper/IPCListener/Win/PacketServices/UdpProbeListener.h"
#include "NetworkNamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

// A free loopback port for the listener: bound once by the kernel's choice, then released.
std::uint16_t freeLoopbackPort() {
    Os::UdpSocket probe;
    probe.open();
    probe.bind("127.0.0.1", 0);
    const std::string local = probe.localAddress();
    return static_cast<std::uint16_t>(std::stoi(local.substr(local.find(':') + 1)));
}

// A peer that sends datagrams to the listener and reads the echoes.
class ProbeSender {
public:
    explicit ProbeSender(std::string address = "127.0.0.1") {
        socket_.open();
        socket_.bind(address, 0);
        socket_.setReceiveTimeout(300ms);
    }
    // The echo, or nothing when none came within the time-out.
    std::optional<Bytes> exchange(const Bytes& datagram, const std::string& address, std::uint16_t port) {
        socket_.sendTo(datagram.data(), datagram.size(), address, port);
        // Larger than the longest echo the tests expect, 2048 bytes, so a reply with extra bytes
        // would show as a difference instead of being cut to fit.
        Bytes echo(4096, '\0');
        const auto received = socket_.receiveFrom(echo.data(), echo.size());
        if (received.status != Os::UdpSocket::Received::Status::Ok) return std::nullopt;
        echo.resize(received.size);
        return echo;
    }

private:
    Os::UdpSocket socket_;
};

// Repeats the exchange because a datagram sent before the listener has bound is simply lost. The
// text lacks the probe prefix, so however many tries it takes, the health check count stays at
// zero.
bool waitForEcho(ProbeSender& sender, const std::string& address, std::uint16_t port) {
    return QuillmereTest::waitUntil([&] { return sender.exchange("ping", address, port).has_value(); }, 3s);
}

// Time that moves only when a test changes now. The function from clock() keeps a pointer to this
// object, so the tests declare the clock before the listener and it is destroyed after it.
class FakeWallClock {
public:
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
    UdpProbeListener::WallClock clock() {
        return [this] { return now; };
    }
};

TEST(UdpProbeListenerTest, EchoesEveryDatagramUnchangedAndCountsOnlyProbes) {
    const std::uint16_t port = freeLoopbackPort();
    UdpProbeListener listener("127.0.0.1", port);
    ASSERT_TRUE(listener.start());
    EXPECT_FALSE(listener.start());
    ProbeSender sender;
    ASSERT_TRUE(waitForEcho(sender, "127.0.0.1", port));

    const Bytes probe = "HEALTH_CHECK_";
    // The explicit length of 9 keeps the leading zero byte and all that follows; without it the
    // string would end at that byte and add nothing to the prefix.
    const Bytes withBinary = "HEALTH_CHECK_" + Bytes("\0\xff\x01 seq=7", 9);
    for (const Bytes& datagram : {probe, withBinary, Bytes("HEALTH_CHECK"), Bytes(2048, 'x')}) {
        EXPECT_EQ(sender.exchange(datagram, "127.0.0.1", port), datagram);
    }
    // Longer than the buffer: reported, not echoed cut short, and the responder carries on.
    EXPECT_EQ(sender.exchange("HEALTH_CHECK_" + Bytes(2040, 'y'), "127.0.0.1", port), std::nullopt);
    EXPECT_EQ(sender.exchange(probe, "127.0.0.1", port), probe);

    // Three are counted: the bare prefix, the prefix with binary data and the probe after the
    // overlong datagram. The text without the final underscore, the x block and the pings are
    // echoed but not counted. The age is 0 because that last probe came after the 300 ms wait for
    // the missing echo.
    EXPECT_TRUE(std::regex_match(
        listener.healthCheckDataJson(),
        std::regex(R"(\{"healthChecks":\[\{"sourceIP":"127\.0\.0\.1","lastHealthCheck":[0-9]+,"ageSeconds":0,)"
                   R"("healthCheckCount":3\}\]\})")))
        << listener.healthCheckDataJson();
    listener.stop();
    EXPECT_FALSE(listener.isRunning());
    EXPECT_EQ(sender.exchange(probe, "127.0.0.1", port), std::nullopt);
}

TEST(UdpProbeListenerTest, StopWakesAPendingReceiveAtOnce) {
    const std::uint16_t port = freeLoopbackPort();
    UdpProbeListener listener("127.0.0.1", port);
    listener.start();
    ProbeSender sender;
    ASSERT_TRUE(waitForEcho(sender, "127.0.0.1", port));
    // Time for the thread to go back into its receive after the echo.
    std::this_thread::sleep_for(50ms);
    const auto began = std::chrono::steady_clock::now();
    listener.stop();
    // The receive time-out alone would take up to 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
    // A second stop must return quietly.
    listener.stop();
}

TEST(UdpProbeListenerTest, DataDocumentListsSourcesInTextOrderWithAgesInWholeSeconds) {
    FakeWallClock wall;
    UdpProbeListener listener("10.0.0.1", 7777, wall.clock());
    EXPECT_EQ(listener.healthCheckDataJson(), R"({"healthChecks":[]})");
    listener.recordHealthCheck("10.0.0.2");
    wall.now += 1500ms;
    listener.recordHealthCheck("10.0.0.10");
    listener.recordHealthCheck("10.0.0.2");
    wall.now += 2700ms;
    EXPECT_EQ(listener.healthCheckDataJson(),
              R"({"healthChecks":[{"sourceIP":"10.0.0.10","lastHealthCheck":1800000001,"ageSeconds":2,)"
              R"("healthCheckCount":1},{"sourceIP":"10.0.0.2","lastHealthCheck":1800000001,"ageSeconds":2,)"
              R"("healthCheckCount":2}]})");
}

TEST(UdpProbeListenerTest, SourceTableDropsDayOldEntriesAndStaysBoundedUnderAFlood) {
    FakeWallClock wall;
    UdpProbeListener listener("10.0.0.1", 7777, wall.clock());
    listener.recordHealthCheck("10.0.0.2");
    wall.now += 24h;
    listener.recordHealthCheck("10.0.0.3");
    wall.now += 1s;
    listener.pruneOldEntries();
    EXPECT_EQ(listener.healthCheckDataJson().find("10.0.0.2"), std::string::npos);
    EXPECT_NE(listener.healthCheckDataJson().find("10.0.0.3"), std::string::npos);

    // Forged sources, each new.
    for (std::size_t i = 0; i < 5 * UdpProbeListener::kMaxSources; ++i) {
        // A step for each source gives every entry its own time, so which ones are newest is never
        // a tie.
        wall.now += 1ms;
        listener.recordHealthCheck("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    const std::string json = listener.healthCheckDataJson();
    std::size_t entries = 0;
    for (auto at = json.find("sourceIP"); at != std::string::npos; at = json.find("sourceIP", at + 1)) ++entries;
    EXPECT_LE(entries, UdpProbeListener::kMaxSources);
    // The newest are kept.
    const std::size_t last = 5 * UdpProbeListener::kMaxSources - 1;
    // The closing quote keeps a longer address that begins with the same digits from matching.
    EXPECT_NE(json.find("172.16." + std::to_string(last / 256) + "." + std::to_string(last % 256) + "\""),
              std::string::npos);
}

TEST(UdpProbeListenerTest, SummaryEvery3600ProbesOr300SecondsAndAnErrorLineRestartsTheWait) {
    FakeWallClock wall;
    UdpProbeListener listener("10.0.0.1", 7777, wall.clock());
    // Returns just what work printed to standard output, so each check sees the lines of its own
    // step and none from earlier ones.
    const auto logOf = [](const std::function<void()>& work) {
        ::testing::internal::CaptureStdout();
        work();
        return ::testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(logOf([&] {
                  for (int i = 0; i < 3599; ++i) listener.logSummary();
              }).find("[UdpProbeListener]"),
              std::string::npos);
    // The 3600th probe completes the count. The clock has not moved, hence 0 minutes.
    EXPECT_NE(logOf([&] { listener.logSummary(); })
                  .find("[UdpProbeListener] 3600 UDP health checks processed in last 0 minutes on 10.0.0.1:7777, "
                        "connection stable"),
              std::string::npos);
    wall.now += 120s;
    const std::string errorLog = logOf([&] {
        listener.logSummary();
        listener.logSummary();
        listener.recordError("UdpProbeListener: recvfrom failed: test");
    });
    EXPECT_NE(errorLog.find("[UdpProbeListener] Error detected on 10.0.0.1:7777 - 2 health checks, 1 errors since "
                            "last summary"),
              std::string::npos)
        << errorLog;
    wall.now += 299s;
    // 419 seconds after the summary but only 299 after the error line, so the 300 second wait is
    // not over.
    EXPECT_EQ(logOf([&] { listener.logSummary(); }).find("processed"), std::string::npos);
    wall.now += 1s;
    // The window began at the 3600th probe and counts on through the error line.
    EXPECT_NE(logOf([&] {
                  listener.logSummary();
              }).find("[UdpProbeListener] 4 UDP health checks processed in last 7 minutes on 10.0.0.1:7777"),
              std::string::npos);
}

class UdpProbeListenerNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {};

// Neither address exists in the namespace at first, so both listeners keep retrying their bind.
// One address is added after 700 ms and its listener must start to echo; the other never comes,
// and its listener must end by itself.
TEST_F(UdpProbeListenerNamespaceTest, BindsOnceTheTunnelAddressAppearsAndGivesUpAfterFiveSeconds) {
    const auto host = addNamespace();
    connect(host, "veth0", "10.250.41.1/24", addNamespace(), "veth1", "10.250.41.2/24");
    runInNamespace(host, [&] {
        UdpProbeListener appearing("10.250.40.1", 7777);
        UdpProbeListener missing("10.250.40.9", 7777);
        const auto began = std::chrono::steady_clock::now();
        appearing.start();
        missing.start();
        std::this_thread::sleep_for(700ms);
        // A listener still trying to bind already counts as running.
        EXPECT_TRUE(appearing.isRunning());
        runOk(host, {"ip", "addr", "add", "10.250.40.1/24", "dev", "veth0"});
        // Built only now because the sender binds to the same address, which the namespace did not
        // have before.
        ProbeSender sender("10.250.40.1");
        EXPECT_TRUE(waitForEcho(sender, "10.250.40.1", 7777));
        EXPECT_TRUE(QuillmereTest::waitUntil([&] { return !missing.isRunning(); }, 7s));
        const auto gaveUpAfter = std::chrono::steady_clock::now() - began;
        // The bounds leave room around five seconds for retry steps and a slow machine; the 7 s
        // wait above is longer, so a late end is still measured.
        EXPECT_GE(gaveUpAfter, 4800ms);
        EXPECT_LT(gaveUpAfter, 6500ms);
        EXPECT_TRUE(appearing.isRunning());
    });
}

}  // namespace
