// The longest stall of a server program's event loop over 60 s while two client programs of the person are
// connected to it and its helper holds every STUN_BIND for 5 s, against the same program idle over 60 s (signed
// in, server mode, no clients, STUN_BIND passed on at once), in the same run. Goal: no stall over 50 ms.
// The program's event loop probe writes the longest lateness of its 10 ms timer for each second; a window's figure
// is the largest of its seconds. The program's log names every stall over 50 ms at the moment it ended, with how
// long the window's thread ran in it and how long it waited for a processor (a stall spent waiting is the
// machine's load; one spent neither running nor waiting is a blocking call).
//
// Needs root and the built programs; about six minutes. By hand:
//   cmake --build build -j3 --target EventLoopStallBenchmark && build/bench/EventLoopStallBenchmark
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerAndClientProgramsFixture.h"
#include "SlowStunBindHelper.h"
#include "Utils/EventLoopStallProbe.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kEmail = "stall-benchmark@lab.test";
constexpr auto kWindow = 60s;
// Time for the program to finish what the benchmark's last step set off (a mode switch, a client's connection).
constexpr auto kSettle = 10s;
constexpr auto kStunBindDelay = 5s;
constexpr long kGoalMs = 50;

struct Window {
    long longestMs = 0;
    std::size_t seconds = 0;
    // The probe's log lines of the window's stalls over 50 ms.
    std::string stalls;
};

class EventLoopStallBenchmark : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startStunServer(lab);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
    }

    static std::string probeFile(const LabProgram& program) { return program.home + "/event-loop-probe.txt"; }

    // The probe's figures so far, one a second.
    static std::vector<long> probeSeconds(const LabProgram& program) {
        std::vector<long> seconds;
        std::ifstream file(probeFile(program));
        long lateness = 0;
        while (file >> lateness) seconds.push_back(lateness);
        return seconds;
    }

    // The longest stall of the seconds the probe reports over the coming window, after the program settled from
    // what the benchmark did to it.
    Window measure(const LabProgram& program) const {
        std::this_thread::sleep_for(kSettle);
        const std::size_t before = probeSeconds(program).size();
        const std::vector<std::string> linesBefore = stallLines(program);
        std::this_thread::sleep_for(kWindow);
        const std::vector<long> after = probeSeconds(program);
        Window window;
        for (const std::string& line : stallLines(program)) {
            if (std::find(linesBefore.begin(), linesBefore.end(), line) == linesBefore.end())
                window.stalls += line + "\n";
        }
        if (after.size() <= before) return window;
        window.seconds = after.size() - before;
        window.longestMs = *std::max_element(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
        return window;
    }

    // The probe's lines of the program's log: the stalls over 50 ms, with their time.
    std::vector<std::string> stallLines(const LabProgram& program) const {
        std::istringstream log(programLog(program));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            if (line.find("the event loop stalled for") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // Waits until the service holds the program linked and announced in the mode.
    void awaitAnnounced(const LabProgram& program, const char* mode) {
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string id = deviceId(program);
                return !id.empty() && linked(id) && deviceState(id).value("mode").toString() == mode;
            },
            kStartLimit))
            << logs(program) << serviceLog();
    }

    // A client program of the person on the server's LAN, signed in and connected to the server as a person does.
    void connectClient(const std::string& label) {
        LabProgram& program = addProgram(label, addClientLanHost(lab));
        ASSERT_FALSE(HasFatalFailure());
        startProgram(program);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(signIn(program, kEmail)) << serviceLog();
        ASSERT_TRUE(chooseMode(program, "client")) << lastWindowUseOutput();
        awaitAnnounced(program, "client");
        ASSERT_FALSE(HasFatalFailure());
        const std::regex connected("MainApp: Connection to \\S+ completed");
        ASSERT_TRUE(pressRowButtonUntil(program, kServerList,
                                        [&] { return std::regex_search(programLog(program), connected); }))
            << lastWindowUseOutput() << logs(program) << logs(*server);
    }

    NatLab lab;
};

TEST_F(EventLoopStallBenchmark, ServerWithTwoClientsAndASlowHelperAgainstIdle) {
    server = &addProgram("server", lab.client);
    ASSERT_FALSE(HasFatalFailure());
    SlowStunBindHelper slowHelper(server->directory + "/helper/run/slow.sock", server->helper.socketPath,
                                  kStunBindDelay);
    ASSERT_TRUE(slowHelper.listen()) << std::strerror(errno);
    server->environment = {std::string(HelperServiceLocations::kSocketPathVariable) + "=" + slowHelper.socketPath(),
                           std::string(EventLoopStallProbe::kFileVariable) + "=" + probeFile(*server)};
    startProgram(*server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
    ASSERT_TRUE(chooseMode(*server, "server")) << lastWindowUseOutput();
    awaitAnnounced(*server, "server");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return !tunnelAddress(*server).empty(); }, kStartLimit)) << logs(*server);

    const Window idle = measure(*server);

    connectClient("client-1");
    ASSERT_FALSE(HasFatalFailure());
    connectClient("client-2");
    ASSERT_FALSE(HasFatalFailure());
    slowHelper.setSlow(true);
    const Window loaded = measure(*server);
    const int held = slowHelper.heldRequests();

    // The figures move with the machine's load; the summary says what it was.
    std::printf("\nload average: %s", QuillmereTest::readTextFile("/proc/loadavg").c_str());
    std::printf("idle (no clients, helper answering at once): longest stall %ld ms over %zu s\n", idle.longestMs,
                idle.seconds);
    std::printf("two clients, STUN_BIND held %lld s (%d held): longest stall %ld ms over %zu s\n",
                static_cast<long long>(kStunBindDelay.count()), held, loaded.longestMs, loaded.seconds);
    std::printf("ratio loaded/idle %.2f; goal (no stall over %ld ms) %s\n",
                static_cast<double>(loaded.longestMs) / static_cast<double>(std::max(idle.longestMs, 1L)), kGoalMs,
                loaded.longestMs <= kGoalMs ? "met" : "not met");
    std::printf("stalls over %ld ms, idle:\n%sloaded:\n%s", kGoalMs, idle.stalls.c_str(), loaded.stalls.c_str());
    EXPECT_EQ(timesInLog(*server, "Event loop probe: writing"), 1u) << logs(*server);
    // A window without a held STUN_BIND measured nothing of the slow helper.
    EXPECT_GT(held, 0) << logs(*server);
    EXPECT_GE(idle.seconds, 50u);
    EXPECT_GE(loaded.seconds, 50u);
}

}  // namespace
