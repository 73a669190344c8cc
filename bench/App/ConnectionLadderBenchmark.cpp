// The connection ladder of two real programs with the real web service in the NAT lab, per rung: the time from
// the ladder's start (the client's "Starting connection to server" line) to the line of the rung that completed
// (the tunnel's received bytes proved the path, so the first handshake is behind it), and for a server behind a
// symmetric NAT the time to the relay decision (the client sends VPN_PROXY_REQUEST); beside it the time from the
// person's click (the client asks the server for a connection), which adds the service's grant. Both ends are lines of
// the client's own log, stamped to the millisecond by one clock. Each figure is the median of the runs, each run a
// fresh lab, given against its goal, beside the rung's own part (from where the ladder moved on to it). The direct
// runs also connect a second client whose ladder has the relay rung alone to the same server, and send iperf3
// through both tunnels in turns: the summary gives the relay's throughput as a ratio to the direct tunnel's. The NAT
// traversal runs also give the program's own share of the time from the click (kOwnStretches).
//
// Needs root and the built programs; the runs take about a minute each. By hand:
//   ninja -C build ConnectionLadderBenchmark && build/bench/ConnectionLadderBenchmark
// --gtest_repeat=N sets the runs per rung (3 without it), --gtest_filter='*Direct*' picks rungs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ladder-benchmark@lab.test";
constexpr auto kLadderLimit = 120s;
constexpr int kIperfSeconds = 2;
constexpr int kIperfRounds = 3;
constexpr int kFirstIperfPort = 5201;
// A client whose ladder has the relay rung alone.
constexpr const char* kRelayOnlySettings =
    "debug_skip_local_network_discovery=true\ndebug_skip_public_ip=true\ndebug_skip_nat_traversal=true";

enum class Rung { LocalNetwork, Direct, NatTraversal, Relay };

struct RungCase {
    Rung rung;
    const char* testName;
    const char* name;
    // The phase word of the completion line the rung must end with.
    const char* phase;
    double goalSeconds;
    // The client's router; the server's (none: the server shares the client's LAN).
    NatKind clientRouter;
    std::optional<NatKind> serverRouter;
    // A second client, relay only, and iperf3 through both tunnels.
    bool throughput;
};

const RungCase kRungs[] = {
    {Rung::LocalNetwork, "LocalNetwork", "local network", "LocalNetwork", 0.5, NatKind::None, std::nullopt, false},
    {Rung::Direct, "Direct", "direct", "DirectIP", 0.5, NatKind::EndpointIndependentMappingPortDependentFiltering,
     NatKind::None, true},
    {Rung::NatTraversal, "NatTraversal", "NAT traversal", "NATTraversal", 3.0,
     NatKind::EndpointIndependentMappingPortDependentFiltering,
     NatKind::EndpointIndependentMappingPortDependentFiltering, false},
    {Rung::Relay, "Relay", "relay decided", "ProxyFallback", 10.0,
     NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::Symmetric, false},
};

// The stretches of a traversed connection that are the program's own work, between two lines of the client's log:
// the grant and the ladder's start, raising the direct rung's tunnel, taking it down for the traversal (less the
// helper's fixed pauses: 100 ms after the port's release, 500 ms after the process ended) and raising it again.
// The windows, the pauses between rungs, STUN and the traversal answer lie between them and count for none.
struct OwnStretch {
    const char* name;
    const char* from;
    const char* to;
    long long fixedMs;
};

const OwnStretch kOwnStretches[] = {
    {"before the attempt", "MainApp: Asking server \\S+ for a connection",
     "ClientConnectionManager: Starting connection to server", 0},
    {"raising for direct IP", "ClientConnectionManager: Starting tunnel for",
     "ClientConnectionManager: Tunnel activated for", 0},
    {"taking it down", "NAT Traversal: Using WireGuardWrapper to deactivate tunnel",
     "NAT Traversal: Successfully prepared for NAT traversal", 600},
    {"raising it again", "ClientConnectionManager: Updating server endpoint for tunnel",
     "ClientConnectionManager: Tunnel is running for NAT traversal", 0},
};

// Per stretch (and, last, their sum), seconds of each NAT traversal run.
std::vector<std::vector<double>> ownShareSeconds(std::size(kOwnStretches) + 1);

// A failed run names its rung.
void PrintTo(const RungCase& rung, std::ostream* out) { *out << rung.name; }

// Samples of the whole invocation per rung: seconds from the ladder's start to the figure against the goal, from the
// click to it, from the rung's own start to its completion; per run, the relay's throughput and the direct tunnel's.
std::map<Rung, std::vector<double>> seconds;
std::map<Rung, std::vector<double>> secondsFromClick;
std::map<Rung, std::vector<double>> secondsInRung;
std::vector<double> relayBitsPerSecond;
std::vector<double> directBitsPerSecond;

// Milliseconds since the epoch of a log line's "[yyyy-MM-dd hh:mm:ss.zzz]" stamp (the program's local time, which
// only ever meets stamps of the same log).
std::optional<long long> stampOf(const std::string& line) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(::timegm(&parts)) * 1000 + millis;
}

// The stamp of the first log line matching the pattern.
std::optional<long long> firstStamp(const std::string& log, const std::regex& pattern) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, pattern)) return stampOf(line);
    }
    return std::nullopt;
}

void record(std::map<Rung, std::vector<double>>& samples, const RungCase& rung, const char* what,
            long long milliseconds) {
    samples[rung.rung].push_back(static_cast<double>(milliseconds) / 1000.0);
    std::printf("[ %s ] %s %.3f s\n", rung.name, what, static_cast<double>(milliseconds) / 1000.0);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void recordOwnShare(const std::string& log) {
    long long total = 0;
    for (std::size_t index = 0; index < std::size(kOwnStretches); ++index) {
        const OwnStretch& stretch = kOwnStretches[index];
        const auto from = firstStamp(log, std::regex(stretch.from));
        const auto to = firstStamp(log, std::regex(stretch.to));
        ASSERT_TRUE(from && to) << stretch.name << "\n" << log;
        const long long milliseconds = *to - *from - stretch.fixedMs;
        total += milliseconds;
        ownShareSeconds[index].push_back(static_cast<double>(milliseconds) / 1000.0);
    }
    ownShareSeconds.back().push_back(static_cast<double>(total) / 1000.0);
    std::printf("[ NAT traversal ] the program's own share %.3f s\n", static_cast<double>(total) / 1000.0);
}

class ConnectionLadderBenchmark : public QuillmereTest::ServerAndClientProgramsFixture,
                                  public ::testing::WithParamInterface<RungCase> {
protected:
    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const RungCase& rung = GetParam();
        std::string serverSide;
        std::string clientSide;
        if (rung.serverRouter) {
            lab = buildNatLab(rung.clientRouter, *rung.serverRouter);
            serverSide = lab.server;
            clientSide = lab.client;
        } else {
            lab = buildNatLab(rung.clientRouter);
            serverSide = lab.client;
            clientSide = addClientLanHost(lab);
        }
        startStunServer(lab);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        startPrograms(serverSide, clientSide);
    }

    // Bits per second an iperf3 server on the server's tunnel address received from the program; 0 when the run
    // failed.
    double iperfBitsPerSecond(const LabProgram& from) {
        const std::string address = tunnelAddress(*server);
        if (address.empty()) return 0;
        const std::string port = std::to_string(kFirstIperfPort + iperfRuns++);
        start(server->networkNamespace, {"iperf3", "-s", "-1", "-B", address, "-p", port},
              scratchDirectory() + "/iperf-server-" + port + ".out");
        const bool listening = waitUntil(
            [&] {
                return run(server->networkNamespace, {"ss", "-Hltn", "sport", "=", ":" + port}).output.find(port) !=
                       std::string::npos;
            },
            10s);
        if (!listening) return 0;
        const auto result = run(from.networkNamespace,
                                {"iperf3", "-c", address, "-p", port, "-t", std::to_string(kIperfSeconds), "-J"}, 60s);
        const auto received = result.output.find("\"sum_received\"");
        std::smatch match;
        const std::string rest = received == std::string::npos ? std::string() : result.output.substr(received);
        if (!std::regex_search(rest, match, std::regex("\"bits_per_second\":\\s*([0-9.eE+]+)"))) return 0;
        return std::stod(match[1]);
    }

    // A second client program of the person on the client's LAN whose ladder has the relay rung alone, signed in,
    // in client mode and connected to the server as a person does it.
    LabProgram* addRelayOnlyClient(const std::string& serverId) {
        LabProgram& program = addProgram("relay-client", addClientLanHost(lab), kRelayOnlySettings);
        startProgram(program);
        if (HasFatalFailure() || !signIn(program, kEmail)) return nullptr;
        EXPECT_TRUE(chooseMode(program, "client")) << lastWindowUseOutput();
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::string id = deviceId(program);
                return !id.empty() && linked(id) && deviceState(id).value("mode").toString() == "client";
            },
            kStartLimit))
            << logs(program) << serviceLog();
        const std::regex relayed("MainApp: Connection to \\S+ completed \\(ProxyFallback\\)");
        const bool connected =
            pressRowButtonUntil(program, kServerList, [&] { return std::regex_search(programLog(program), relayed); });
        EXPECT_TRUE(connected) << lastWindowUseOutput() << logs(program) << logs(*server) << serviceLog() << serverId;
        return connected ? &program : nullptr;
    }

    // Rounds of iperf3 through the direct client's tunnel and the relay client's, each first in every other round
    // so that neither gains from the moment it runs in; the median of each.
    void measureThroughput(const LabProgram& relayClient) {
        std::vector<double> direct;
        std::vector<double> relay;
        for (int round = 0; round < kIperfRounds; ++round) {
            const bool directFirst = round % 2 == 0;
            (directFirst ? direct : relay).push_back(iperfBitsPerSecond(directFirst ? *client : relayClient));
            (directFirst ? relay : direct).push_back(iperfBitsPerSecond(directFirst ? relayClient : *client));
        }
        const bool complete =
            std::count(direct.begin(), direct.end(), 0.0) + std::count(relay.begin(), relay.end(), 0.0) == 0;
        EXPECT_TRUE(complete) << logs(*client) << logs(relayClient);
        if (!complete) return;
        directBitsPerSecond.push_back(median(direct));
        relayBitsPerSecond.push_back(median(relay));
        std::printf("[ throughput ] direct %.1f Mbit/s, relay %.1f Mbit/s\n", median(direct) / 1e6,
                    median(relay) / 1e6);
    }

    int iperfRuns = 0;
    NatLab lab;
};

TEST_P(ConnectionLadderBenchmark, FromLadderStartToTheRung) {
    const RungCase& rung = GetParam();
    const auto [serverId, clientId] = signInAndLinkBoth(kEmail);
    ASSERT_FALSE(HasFatalFailure());

    // "Connect" in the server's row: the service grants, and the grant starts the ladder.
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
        << lastWindowUseOutput() << logs(*client) << serviceLog();
    const std::regex completed("MainApp: Connection to \\S+ (completed|ended) \\((\\w+)\\)");
    std::string log;
    ASSERT_TRUE(waitUntil(
        [&] {
            log = programLog(*client);
            return std::regex_search(log, completed);
        },
        kLadderLimit))
        << logs(*client) << logs(*server);

    const auto started = firstStamp(log, std::regex("ClientConnectionManager: Starting connection to server"));
    ASSERT_TRUE(started) << log;
    const auto clicked = firstStamp(log, std::regex("MainApp: Asking server \\S+ for a connection"));
    ASSERT_TRUE(clicked) << log;
    // The relay's figure is its decision, which counts even when the relayed tunnel does not come up; the relay
    // rung itself starts there. The local rung starts with the ladder, the others where the ladder moves on to them.
    std::optional<long long> rungStarted = started;
    if (rung.rung == Rung::Relay) {
        rungStarted = firstStamp(log, std::regex("Sent VPN_PROXY_REQUEST"));
        ASSERT_TRUE(rungStarted) << logs(*client) << logs(*server);
        record(seconds, rung, "from the ladder's start", *rungStarted - *started);
        record(secondsFromClick, rung, "from the click", *rungStarted - *clicked);
    } else if (rung.rung != Rung::LocalNetwork) {
        rungStarted = firstStamp(log, std::regex(std::string("ClientConnectionManager: Progressing to ") + rung.phase));
        ASSERT_TRUE(rungStarted) << log;
    }
    std::smatch outcome;
    std::regex_search(log, outcome, completed);
    ASSERT_EQ(outcome[1].str() + " " + outcome[2].str(), std::string("completed ") + rung.phase)
        << logs(*client) << logs(*server);
    const long long reached = *firstStamp(log, completed);
    if (rung.rung != Rung::Relay) {
        record(seconds, rung, "from the ladder's start", reached - *started);
        record(secondsFromClick, rung, "from the click", reached - *clicked);
    }
    record(secondsInRung, rung, "in the rung", reached - *rungStarted);
    if (rung.rung == Rung::NatTraversal) recordOwnShare(log);

    if (rung.throughput) {
        const LabProgram* relayClient = addRelayOnlyClient(serverId);
        ASSERT_NE(relayClient, nullptr);
        measureThroughput(*relayClient);
    }
}

INSTANTIATE_TEST_SUITE_P(Rungs, ConnectionLadderBenchmark, ::testing::ValuesIn(kRungs),
                         [](const auto& info) { return std::string(info.param.testName); });

void printSummary() {
    // The figures move with the machine's load; the summary says what it was.
    std::printf("\nload average: %s", QuillmereTest::readTextFile("/proc/loadavg").c_str());
    std::printf("%-16s %5s %10s %8s %14s %16s %18s\n", "rung", "runs", "median s", "goal s", "median/goal",
                "in rung median s", "from click median s");
    for (const RungCase& rung : kRungs) {
        const auto& samples = seconds[rung.rung];
        if (samples.empty()) {
            std::printf("%-16s %5d %10s %8.1f %14s\n", rung.name, 0, "-", rung.goalSeconds, "not measured");
            continue;
        }
        const double value = median(samples);
        std::printf("%-16s %5zu %10.3f %8.1f %14.2f %16.3f %18.3f\n", rung.name, samples.size(), value,
                    rung.goalSeconds, value / rung.goalSeconds, median(secondsInRung[rung.rung]),
                    median(secondsFromClick[rung.rung]));
    }
    if (!ownShareSeconds.back().empty()) {
        std::printf("NAT traversal, the program's own share (median s of %zu runs):", ownShareSeconds.back().size());
        for (std::size_t index = 0; index < std::size(kOwnStretches); ++index) {
            std::printf(" %s %.3f,", kOwnStretches[index].name, median(ownShareSeconds[index]));
        }
        std::printf(" in all %.3f\n", median(ownShareSeconds.back()));
    }
    if (directBitsPerSecond.empty()) {
        std::printf("throughput relay/direct: not measured\n");
        return;
    }
    std::vector<double> ratios;
    for (std::size_t run = 0; run < directBitsPerSecond.size(); ++run) {
        ratios.push_back(relayBitsPerSecond[run] / directBitsPerSecond[run]);
    }
    std::printf(
        "throughput (iperf3 TCP, %d x %d s each way per run, %zu runs): direct %.1f Mbit/s, relay %.1f Mbit/s, "
        "relay/direct %.2f (median of the runs' ratios)\n",
        kIperfRounds, kIperfSeconds, ratios.size(), median(directBitsPerSecond) / 1e6, median(relayBitsPerSecond) / 1e6,
        median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    GTEST_FLAG_SET(repeat, 3);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (!GTEST_FLAG_GET(list_tests)) printSummary();
    return failed;
}
