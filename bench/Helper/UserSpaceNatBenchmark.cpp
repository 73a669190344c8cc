// The helper's user-space NAT against the kernel NAT, in one run on the same namespaces: iperf3 TCP and UDP
// throughput from a client behind a WireGuard tunnel to an outside host through the server, the helper's CPU
// time per gigabit carried, and the median ping time, over rounds that alternate which NAT goes first; then two
// server tunnels of the same helper, each with a NAT of its own, carrying TCP at once against each alone.
// Reported as counters; the ratios are user-space over kernel. Runs as root; everything it makes is removed at
// the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "UserSpaceNatLab.h"

namespace {

using namespace std::chrono_literals;

constexpr int kIperfSeconds = 4;
constexpr int kRounds = 4;
constexpr int kPings = 200;
constexpr const char* kUdpRate = "3G";

struct TwoTunnels {
    double firstAloneBitsPerSecond = 0;
    double secondAloneBitsPerSecond = 0;
    double togetherBitsPerSecond = 0;  // the two tunnels' sum while both carry
};

struct Figures {
    double tcpBitsPerSecond = 0;
    double udpBitsPerSecond = 0;
    double helperCpuSeconds = 0;
    double helperCpuSecondsUdp = 0;  // of helperCpuSeconds, while UDP ran
    double pingP50Ms = 0;
};

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// CPU seconds of a process and all its threads so far.
double cpuSeconds(pid_t processId) {
    std::ifstream file("/proc/" + std::to_string(processId) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class NatLab : public QuillmereTest::UserSpaceNatLab {
public:
    void TestBody() override {}

    std::string open() {
        if (::geteuid() != 0) return "needs root for network namespaces";
        SetUp();
        if (scratchDirectory().empty()) return "network namespaces are not available";
        return {};
    }
    void close() { TearDown(); }

    // The server tunnel with whichever NAT the helper can start, a client, and the measurements.
    Figures measure() {
        Figures figures;
        const Helper serverHelper = startTunnelHelper(server);
        activateServer(serverHelper);
        const Helper clientHelper = startClient();
        if (!clientReachesOutside()) return figures;
        const double cpuBefore = cpuSeconds(serverHelper.processId);
        figures.tcpBitsPerSecond = iperf({});
        const double cpuBeforeUdp = cpuSeconds(serverHelper.processId);
        figures.udpBitsPerSecond = iperf({"-u", "-b", kUdpRate, "-l", "1200"});
        const double cpuAfter = cpuSeconds(serverHelper.processId);
        figures.helperCpuSeconds = cpuAfter - cpuBefore;
        figures.helperCpuSecondsUdp = cpuAfter - cpuBeforeUdp;
        figures.pingP50Ms = pingMedian();
        stop(clientHelper.processId);
        stop(serverHelper.processId);
        return figures;
    }

    // The same with the user-space NAT's queue held by another reader, so that the helper falls back.
    Figures measureKernelNat() {
        Figures figures;
        withForwardQueueTaken([&] { figures = measure(); });
        return figures;
    }

    // Two members' server tunnels on one helper, each NAT for its own subnet, each with a client.
    TwoTunnels measureTwoTunnels() {
        TwoTunnels figures;
        const Helper serverHelper = startTunnelHelper(server);
        activateServer(serverHelper);
        activateSecondServer(serverHelper);
        const Helper firstClient = startClient();
        const Helper secondClientHelper = startSecondClient();
        if (clientReachesOutside() && secondClientReachesOutside()) {
            figures.firstAloneBitsPerSecond = iperf({});
            figures.secondAloneBitsPerSecond = iperfFrom(secondClient, {});
            double first = 0;
            std::thread firstRun([&] { first = iperf({}); });
            const double second = iperfFrom(secondClient, {});
            firstRun.join();
            figures.togetherBitsPerSecond = first > 0 && second > 0 ? first + second : 0;
        }
        stop(secondClientHelper.processId);
        stop(firstClient.processId);
        stop(serverHelper.processId);
        return figures;
    }

    TwoTunnels measureTwoTunnelsKernelNat() {
        TwoTunnels figures;
        withForwardQueueTaken([&] { figures = measureTwoTunnels(); });
        return figures;
    }

private:
    double iperf(const std::vector<std::string>& extra) { return iperfFrom(client, extra); }

    double iperfFrom(const std::string& host, const std::vector<std::string>& extra) {
        const std::string port = std::to_string(5201 + iperfRuns++);
        {
            // The fixture's list of processes to end is not for two threads at once.
            const std::lock_guard<std::mutex> lock(startLock);
            start(outside, {"iperf3", "-s", "-1", "-B", "192.0.2.2", "-p", port},
                  scratchDirectory() + "/iperf-" + port + ".out");
        }
        QuillmereTest::waitUntil(
            [&] {
                return run(outside, {"ss", "-Hltn", "sport", "=", ":" + port}).output.find(port) != std::string::npos;
            },
            10s);
        std::vector<std::string> argv{"iperf3", "-c", "192.0.2.2", "-p", port, "-t", std::to_string(kIperfSeconds),
                                      "-J"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto result = run(host, argv, 60s);
        const auto received = result.output.find("\"sum_received\"");
        std::smatch match;
        if (received == std::string::npos) return 0;
        const std::string rest = result.output.substr(received);
        if (!std::regex_search(rest, match, std::regex("\"bits_per_second\":\\s*([0-9.eE+]+)"))) return 0;
        return std::stod(match[1]);
    }
    double pingMedian() {
        const auto verbose = run(client, {"ping", "-c", std::to_string(kPings), "-i", "0.01", "-n", "192.0.2.2"});
        std::vector<double> samples;
        const std::regex time("time=([0-9.]+) ms");
        for (auto it = std::sregex_iterator(verbose.output.begin(), verbose.output.end(), time);
             it != std::sregex_iterator(); ++it) {
            samples.push_back(std::stod((*it)[1]));
        }
        return median(samples);
    }

    std::atomic<int> iperfRuns = 0;
    std::mutex startLock;
};

void BM_UserSpaceNatAgainstKernelNat(benchmark::State& state) {
    NatLab lab;
    if (const std::string why = lab.open(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Rounds alternate which NAT goes first, so that a change in the machine's load falls on both alike; every
    // figure is the median over the rounds, each ratio the median of the rounds' own ratios.
    std::vector<Figures> userSpace;
    std::vector<Figures> kernel;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                userSpace.push_back(lab.measure());
                kernel.push_back(lab.measureKernelNat());
            } else {
                kernel.push_back(lab.measureKernelNat());
                userSpace.push_back(lab.measure());
            }
        }
    }
    lab.close();
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    const auto cpuPerGigabit = [](double cpuSeconds, double bitsPerSecond) {
        const double gigabits = bitsPerSecond * kIperfSeconds / 1e9;
        return gigabits > 0 ? cpuSeconds / gigabits : 0;
    };
    const auto each = [](const std::vector<Figures>& rounds, const auto& figure) {
        std::vector<double> values;
        for (const Figures& f : rounds) values.push_back(figure(f));
        return median(values);
    };
    const auto ratioOfRounds = [&](const auto& figure) {
        std::vector<double> values;
        for (std::size_t i = 0; i < userSpace.size(); ++i)
            values.push_back(ratio(figure(userSpace[i]), figure(kernel[i])));
        return median(values);
    };
    const auto tcp = [](const Figures& f) { return f.tcpBitsPerSecond; };
    const auto udp = [](const Figures& f) { return f.udpBitsPerSecond; };
    const auto cpuAll = [&](const Figures& f) {
        return cpuPerGigabit(f.helperCpuSeconds, f.tcpBitsPerSecond + f.udpBitsPerSecond);
    };
    // UDP alone: each datagram is a packet through the queue, where TCP's segments come in bigger steps.
    const auto cpuUdp = [&](const Figures& f) { return cpuPerGigabit(f.helperCpuSecondsUdp, f.udpBitsPerSecond); };
    const auto ping = [](const Figures& f) { return f.pingP50Ms; };
    state.counters["tcp_user_Mbps"] = each(userSpace, tcp) / 1e6;
    state.counters["tcp_kernel_Mbps"] = each(kernel, tcp) / 1e6;
    state.counters["tcp_ratio"] = ratioOfRounds(tcp);
    state.counters["udp_user_Mbps"] = each(userSpace, udp) / 1e6;
    state.counters["udp_kernel_Mbps"] = each(kernel, udp) / 1e6;
    state.counters["udp_ratio"] = ratioOfRounds(udp);
    state.counters["helper_cpu_s_per_Gbit_user"] = each(userSpace, cpuAll);
    state.counters["helper_cpu_s_per_Gbit_kernel"] = each(kernel, cpuAll);
    state.counters["helper_cpu_s_per_Gbit_udp_user"] = each(userSpace, cpuUdp);
    state.counters["ping_p50_ms_user"] = each(userSpace, ping);
    state.counters["ping_p50_ms_kernel"] = each(kernel, ping);
    state.counters["ping_p50_added_ms"] = each(userSpace, ping) - each(kernel, ping);
}
BENCHMARK(BM_UserSpaceNatAgainstKernelNat)->Iterations(1)->Unit(benchmark::kSecond);

// together_of_alone near 1: the second tunnel's NAT takes nothing from the first's.
void BM_TwoTunnelsAtOnce(benchmark::State& state) {
    NatLab lab;
    if (const std::string why = lab.open(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    TwoTunnels userSpace;
    TwoTunnels kernel;
    for (auto _ : state) {
        userSpace = lab.measureTwoTunnels();
        kernel = lab.measureTwoTunnelsKernelNat();
    }
    lab.close();
    if (userSpace.togetherBitsPerSecond == 0 || kernel.togetherBitsPerSecond == 0) {
        state.SkipWithError("a tunnel carried nothing");
        return;
    }
    const auto aloneSum = [](const TwoTunnels& f) { return f.firstAloneBitsPerSecond + f.secondAloneBitsPerSecond; };
    state.counters["first_alone_user_Mbps"] = userSpace.firstAloneBitsPerSecond / 1e6;
    state.counters["second_alone_user_Mbps"] = userSpace.secondAloneBitsPerSecond / 1e6;
    state.counters["together_user_Mbps"] = userSpace.togetherBitsPerSecond / 1e6;
    state.counters["together_kernel_Mbps"] = kernel.togetherBitsPerSecond / 1e6;
    state.counters["together_of_alone_user"] = userSpace.togetherBitsPerSecond / aloneSum(userSpace);
    state.counters["together_of_alone_kernel"] = kernel.togetherBitsPerSecond / aloneSum(kernel);
    state.counters["together_ratio"] = userSpace.togetherBitsPerSecond / kernel.togetherBitsPerSecond;
}
BENCHMARK(BM_TwoTunnelsAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
