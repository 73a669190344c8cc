// The health-check client on a fake clock against a scripted responder on loopback: latency, loss and the reply
// limit, wrong and hostile answers, and the check loop's timing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "Connection/HealthProbe.h"
#include "Connection/UdpHealthCheckClient.h"
#include "FakeHealthCheckClock.h"
#include "ScriptedResponder.h"
#include "support/NetworkNamespaceFixture.h"

namespace {

using namespace std::chrono_literals;

// Holds what one check reported. Both members keep their defaults until a callback runs, so a
// success leaves error empty and a failure leaves latencyMs unset.
struct Outcome {
    std::optional<int> latencyMs;
    std::string error;
};

class UdpHealthCheckClientTest : public ::testing::Test {
protected:
    // Runs one check with a new client against the responder's port. The callbacks write to a
    // local by reference, so this relies on checkOnce calling them before it returns.
    Outcome checkAgainst(ScriptedResponder& responder) {
        UdpHealthCheckClient client("127.0.0.1", responder.port, clock);
        Outcome outcome;
        client.checkOnce([&](int latency) { outcome.latencyMs = latency; },
                         [&](const std::string& error) { outcome.error = error; });
        return outcome;
    }

    // Shared between the test and its clients: a test sets the round trip before a check and reads
    // afterwards how far the steady time has moved.
    std::shared_ptr<FakeHealthCheckClock> clock = std::make_shared<FakeHealthCheckClock>();
};

TEST_F(UdpHealthCheckClientTest, AnEchoGivesHalfTheRoundTripInWholeMillisecondsAndAtLeastOne) {
    // A fast local network answers within a millisecond: that is still a reading, never "no latency".
    const struct {
        std::int64_t roundTripMs;
        // Half the round trip, rounded down but never below 1: 7 gives 3 and 2 gives 1, while 1
        // and 0 would both give 0 and are raised to 1.
        int latencyMs;
    } cases[] = {{7, 3}, {2, 1}, {1, 1}, {0, 1}};
    for (const auto& c : cases) {
        ScriptedResponder responder(ScriptedResponder::echo);
        clock->roundTripMs = c.roundTripMs;
        const Outcome outcome = checkAgainst(responder);
        EXPECT_EQ(outcome.latencyMs, c.latencyMs) << c.roundTripMs << " ms round trip";
        EXPECT_EQ(outcome.error, "");
    }
}

TEST_F(UdpHealthCheckClientTest, ALostProbeFailsAtTheReplyLimit) {
    // An empty list means that the responder takes the probe and sends nothing back.
    ScriptedResponder responder([](const std::string&) { return std::vector<std::string>{}; });
    const Outcome outcome = checkAgainst(responder);
    EXPECT_FALSE(outcome.latencyMs);
    EXPECT_EQ(outcome.error, "Health check timeout or receive error");
    // The fake time must stand exactly at the limit: giving up early or waiting a second time
    // would move it elsewhere. With the single probe below, this also shows that a lost probe is
    // not sent again.
    EXPECT_EQ(clock->steadyMs, UdpHealthCheckClient::kReplyTimeoutMs);
    EXPECT_EQ(responder.probes, 1);
}

TEST_F(UdpHealthCheckClientTest, OnlyTheProbeItselfFromTheServerIsAnEcho) {
    const struct {
        const char* name;
        // Takes the probe by value so that a case can change its own copy. A probe ending in
        // 678000, for example, comes back ending in 678001.
        std::function<std::string(std::string)> answer;
        // Only the reply with a NUL after the whole probe is accepted, so the comparison ends at
        // the first NUL. One extra visible character is still refused, which shows that a matching
        // beginning is not enough.
        bool accepted;
    } cases[] = {
        {"one byte differs", [](std::string p) { return p.back() == '0' ? (p.back() = '1', p) : (p.back() = '0', p); },
         false},
        {"shorter", [](std::string p) { return p.substr(0, p.size() - 1); }, false},
        {"longer", [](std::string p) { return p + "0"; }, false},
        {"empty", [](std::string) { return std::string(); }, false},
        {"longer than is read", [](std::string p) { return p + std::string(2000, 'x'); }, false},
        {"followed by a NUL and more", [](std::string p) { return p + std::string(1, '\0') + "trailer"; }, true},
    };
    for (const auto& c : cases) {
        ScriptedResponder responder(
            [&](const std::string& probe) { return std::vector<std::string>{c.answer(probe)}; });
        const Outcome outcome = checkAgainst(responder);
        EXPECT_EQ(outcome.latencyMs.has_value(), c.accepted) << c.name;
        // A wrong answer from the server's own address has its own error text, different from the
        // one for silence.
        EXPECT_EQ(outcome.error, c.accepted ? "" : "Received invalid health check response") << c.name;
    }
}

TEST_F(UdpHealthCheckClientTest, DatagramsFromAnotherSourceAreIgnoredUntilTheLimit) {
    const struct {
        const char* name;
        // Whether the server answers as well as the stranger. Without its echo the check must end
        // in the timeout error, not the invalid-response one, because the stranger's datagram is
        // passed over and not judged.
        bool serverEchoes;
        const char* error;
    } cases[] = {{"then the echo", true, ""}, {"alone", false, "Health check timeout or receive error"}};
    for (const auto& c : cases) {
        ScriptedResponder responder([&](const std::string& probe) {
            return c.serverEchoes ? std::vector<std::string>{probe} : std::vector<std::string>{};
        });
        // The stranger even knows the probe: it sees the traffic, but it is not the server.
        responder.fromStranger = [](const std::string& probe) { return probe; };
        Outcome outcome = checkAgainst(responder);
        EXPECT_EQ(outcome.latencyMs.has_value(), c.serverEchoes) << c.name;
        EXPECT_EQ(outcome.error, c.error) << c.name;
    }
}

TEST_F(UdpHealthCheckClientTest, ProbesAreFreshSoAnEarlierEchoIsNotAcceptedForALaterProbe) {
    std::string first;
    // Every probe is answered with the first one ever seen. The second check therefore gets a
    // well-formed reply from the right address, and only its contents show that it belongs to an
    // earlier probe.
    ScriptedResponder responder([&](const std::string& probe) {
        if (first.empty()) first = probe;
        return std::vector<std::string>{first};
    });
    EXPECT_TRUE(checkAgainst(responder).latencyMs);
    EXPECT_EQ(checkAgainst(responder).error, "Received invalid health check response");
}

TEST_F(UdpHealthCheckClientTest, TheProbeCarriesARandomPartAndTheSendTime) {
    std::string seen;
    ScriptedResponder responder([&](const std::string& probe) {
        seen = probe;
        return std::vector<std::string>{probe};
    });
    checkAgainst(responder);
    // 13 characters of prefix, 8 of random part and 18 of time, counting the underscore before it,
    // make 39.
    ASSERT_EQ(seen.size(), 39u) << seen;
    EXPECT_EQ(seen.substr(0, 13), "HEALTH_CHECK_");
    // The first character that is not an upper-case hex digit is at 21, so the random part fills
    // exactly positions 13 to 20.
    EXPECT_EQ(seen.find_first_not_of("0123456789ABCDEF", 13), 21u);
    EXPECT_EQ(seen.substr(21), "_1765412345.678000");
    // The milliseconds are padded to three digits and followed by three zeros: 1765412345001 ms
    // ends in .001000, not .1000.
    EXPECT_EQ(HealthProbe::make("3FA09C1B", 1765412345001), "HEALTH_CHECK_3FA09C1B_1765412345.001000");
}

TEST_F(UdpHealthCheckClientTest, ChecksComeAnIntervalAfterTheLastEndedAndStopEndsThePauseAtOnce) {
    ScriptedResponder responder(ScriptedResponder::echo);
    UdpHealthCheckClient client("127.0.0.1", responder.port, clock);
    // The latency callback runs on the check loop's thread while the test reads the results, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<int> results;
    const auto latencies = [&] {
        const std::lock_guard lock(mutex);
        return results.size();
    };
    client.start(5000,
                 [&](int latency) {
                     const std::lock_guard lock(mutex);
                     results.push_back(latency);
                 },
                 {});
    // A second start changes nothing: not the interval, not the callbacks.
    client.start(10, {}, {});
    // The first pause begins only after the first check has ended, so one result must be there by
    // now.
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return clock->pausesBegun == 1; }, 5s));
    EXPECT_EQ(latencies(), 1u);
    clock->advance(4999);
    // Real time, not fake: it gives the loop's thread a chance to run a check too early. At 4999
    // of 5000 ms none may come, and the next millisecond completes the interval.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(latencies(), 1u);
    clock->advance(1);
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return clock->pausesBegun == 2; }, 5s));
    EXPECT_EQ(latencies(), 2u);
    // Measured on the real clock. Nobody advances the fake one any more, so the second pause
    // cannot run out by itself and stop has to wake the loop.
    const auto stopAsked = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 1s);
    EXPECT_EQ(responder.probes, 2);
}

// A reply limit far away: the check waits on its socket as on a real, slow network.
class SlowReplyClock : public FakeHealthCheckClock {
public:
    // Leaves the deadline argument unused and blocks on the real socket instead, so fake time
    // cannot end the wait.
    Os::UdpSocket::Received receiveUntil(Os::UdpSocket& socket, void* buffer, std::size_t capacity,
                                         SteadyTime) override {
        // 30 s is longer than the waits of 5 s and 10 s in the test below, so within them only the
        // echo can end the check.
        socket.setReceiveTimeout(30s);
        return socket.receiveFrom(buffer, capacity);
    }
};

TEST_F(UdpHealthCheckClientTest, StopWaitsForTheCheckUnderWayWhichStillReportsItsEcho) {
    std::promise<void> echoAllowed;
    const std::shared_future<void> allowed = echoAllowed.get_future().share();
    // Holds the echo back until the test releases it, which keeps the check under way for as long
    // as the test needs.
    ScriptedResponder responder([allowed](const std::string& probe) {
        allowed.wait();
        return std::vector<std::string>{probe};
    });
    UdpHealthCheckClient client("127.0.0.1", responder.port, std::make_shared<SlowReplyClock>());
    std::atomic<int> echoes{0};
    std::atomic<int> failures{0};
    client.start(
        5000, [&](int) { ++echoes; }, [&](const std::string&) { ++failures; });
    // Once the probe has reached the responder, the check is certainly under way and stop cannot
    // come before it.
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return responder.probes == 1; }, 5s));
    // stop is expected to block until the echo arrives, so it needs a thread of its own; called
    // here, it would keep the test from ever releasing the echo.
    auto stopped = std::async(std::launch::async, [&] { client.stop(); });
    // Only recorded here and judged after the echo is released, so that a failed expectation
    // cannot leave stop and the responder waiting.
    const bool returnedBeforeTheEcho = stopped.wait_for(200ms) == std::future_status::ready;
    echoAllowed.set_value();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(returnedBeforeTheEcho) << "the stop cut the check under way short";
    EXPECT_EQ(echoes, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(responder.probes, 1) << "a check began after the stop";
}

}  // namespace
