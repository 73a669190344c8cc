// The NAT's packet loop against a queue whose reads fail for a while: it says so, tries again, and passes
// packets once the queue works; a stop ends it also in the middle of a pause.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketLoop.h"
#include "NetworkNamespaceFixture.h"
#include "support/CapturedCoreLog.h"

namespace QuillmereTest {
namespace {

using Receipt = Os::PacketQueue::Receipt;

// The iptables rule and queue.open must name the same number, or the forwarded packets would wait
// for a reader that never comes.
constexpr std::uint16_t kQueue = 7300;
// The expected log text below spells out "3 failed reads", so the two have to change together.
constexpr int kFailures = 3;
constexpr auto kLimit = std::chrono::seconds(15);

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// a (10.77.0.2) -- router (10.77.0.1, 10.78.0.1) -- b (10.78.0.2): the router queues what it forwards, and drops
// it while nobody reads the queue.
class NatPacketLoopTest : public NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        a = addNamespace();
        router = addNamespace();
        b = addNamespace();
        connect(a, "eth0", "10.77.0.2/24", router, "eth0", "10.77.0.1/24");
        connect(router, "eth1", "10.78.0.1/24", b, "eth0", "10.78.0.2/24");
        // Both ends need a route through the router: a ping only succeeds if the reply finds its
        // way back, and that reply is forwarded and queued too.
        runOk(a, {"ip", "route", "add", "default", "via", "10.77.0.1"});
        runOk(b, {"ip", "route", "add", "default", "via", "10.78.0.1"});
        runOk(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        runOk(router,
              {"iptables", "-t", "mangle", "-A", "FORWARD", "-j", "NFQUEUE", "--queue-num", std::to_string(kQueue)});
    }
    bool aReachesB() const { return run(a, {"ping", "-c", "1", "-W", "1", "10.78.0.2"}).succeeded(); }

    std::string a, router, b;
};

TEST_F(NatPacketLoopTest, AQueueThatFailsToReadIsLoggedOnceTriedAgainAndPassesPacketsOnceItWorks) {
    // Without a reader the ping must fail. This shows that the traffic really depends on the queue
    // and that a later success comes from the loop.
    ASSERT_FALSE(aReachesB());
    bool reached = false;
    std::atomic<int> packets{0};
    std::string text;
    {
        // It swallows what the test prints while it lives.
        CapturedCoreLog log{"natpacketloop"};
        runInNamespace(router, [&] {
            Os::PacketQueue queue;
            int openError = 0;
            if (!queue.open(
                    kQueue, 128,
                    [&](std::uint8_t*, std::size_t) {
                        ++packets;
                        return Os::PacketQueue::Verdict::Accept;
                    },
                    openError)) {
                // The error is kept as text and reached stays false, so the check after the block
                // fails and prints the reason.
                text = "the queue does not open: error " + std::to_string(openError);
                return;
            }
            std::atomic<int> reads{0};
            // The 1 ms is the first pause and appears in the expected message.
            NatPacketLoop loop({std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
            std::thread reader([&] {
                loop.run("forward", [&](int& error) {
                    // The first three calls fail without touching the queue; from the fourth on,
                    // the real queue is read.
                    if (++reads <= kFailures) {
                        error = ENOMEM;
                        return Receipt::Failed;
                    }
                    return queue.receive(error);
                });
            });
            reached = waitUntil([&] { return aReachesB(); }, kLimit);
            // The stop comes before the shutdown, so a receive that returns because of the
            // shutdown finds the loop already told to end. Both come before the join, since the
            // thread uses loop and queue by reference and they live in this scope.
            loop.stop();
            queue.shutdown();
            reader.join();
            // Read after the join, the log holds whatever the loop wrote.
            text = log.text();
        });
    }
    EXPECT_TRUE(reached) << text;
    EXPECT_GT(packets.load(), 0);
    EXPECT_EQ(occurrences(text,
                          "[NATHandler] Reading the forward queue failed: Cannot allocate memory (error 12); "
                          "trying again in 1 ms."),
              1u)
        << text;
    EXPECT_EQ(occurrences(text, "[NATHandler] The forward queue reads again after 3 failed reads."), 1u) << text;
}

TEST(NatPacketLoopStopTest, AStopEndsTheLoopInTheMiddleOfAPause) {
    // Pauses far longer than the wait below: only the stop can end this one.
    NatPacketLoop loop({std::chrono::seconds(30), std::chrono::seconds(30)});
    std::atomic<int> reads{0};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        loop.run("inbound", [&](int& error) {
            ++reads;
            error = EIO;
            return Receipt::Failed;
        });
        ended = true;
    });
    // After the first failed read the loop is in its pause or about to enter it, which is where
    // the stop should reach it.
    ASSERT_TRUE(waitUntil([&] { return reads.load() == 1; }, kLimit));
    loop.stop();
    // Ten seconds is well below the 30 s pause, so a loop that slept it out would fail here.
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, std::chrono::seconds(10)));
    reader.join();
    // A single read shows that the stop ended the loop without one more try.
    EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace QuillmereTest
