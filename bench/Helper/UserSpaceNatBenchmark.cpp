// The helper's user-space NAT against the kernel NAT, in one run on the same namespaces: iperf3 TCP and UDP
// throughput from a client behind a WireGuard tunnel to an outside host through the server, the helper's CPU
// time per gigabit carried, and the median ping time. Reported as counters; the ratios are user-space over
// kernel. Runs as root; everything it makes is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "UserSpaceNatLab.h"

namespace {

using namespace std::chrono_literals;

constexpr int kIperfSeconds = 4;
constexpr int kPings = 200;
constexpr const char* kUdpRate = "3G";

struct Figures {
    double tcpBitsPerSecond = 0;
    double udpBitsPerSecond = 0;
    double helperCpuSeconds = 0;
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
        figures.udpBitsPerSecond = iperf({"-u", "-b", kUdpRate, "-l", "1200"});
        figures.helperCpuSeconds = cpuSeconds(serverHelper.processId) - cpuBefore;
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

private:
    double iperf(const std::vector<std::string>& extra) {
        const std::string port = std::to_string(5201 + iperfRuns++);
        start(outside, {"iperf3", "-s", "-1", "-B", "192.0.2.2", "-p", port},
              scratchDirectory() + "/iperf-" + port + ".out");
        QuillmereTest::waitUntil(
            [&] {
                return run(outside, {"ss", "-Hltn", "sport", "=", ":" + port}).output.find(port) != std::string::npos;
            },
            10s);
        std::vector<std::string> argv{"iperf3", "-c", "192.0.2.2", "-p", port, "-t", std::to_string(kIperfSeconds),
                                      "-J"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto result = run(client, argv, 60s);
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

    int iperfRuns = 0;
};

void BM_UserSpaceNatAgainstKernelNat(benchmark::State& state) {
    NatLab lab;
    if (const std::string why = lab.open(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    Figures userSpace;
    Figures kernel;
    for (auto _ : state) {
        userSpace = lab.measure();
        kernel = lab.measureKernelNat();
    }
    lab.close();
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    const auto cpuPerGigabit = [](const Figures& f) {
        const double gigabits = (f.tcpBitsPerSecond + f.udpBitsPerSecond) * kIperfSeconds / 1e9;
        return gigabits > 0 ? f.helperCpuSeconds / gigabits : 0;
    };
    state.counters["tcp_user_Mbps"] = userSpace.tcpBitsPerSecond / 1e6;
    state.counters["tcp_kernel_Mbps"] = kernel.tcpBitsPerSecond / 1e6;
    state.counters["tcp_ratio"] = ratio(userSpace.tcpBitsPerSecond, kernel.tcpBitsPerSecond);
    state.counters["udp_user_Mbps"] = userSpace.udpBitsPerSecond / 1e6;
    state.counters["udp_kernel_Mbps"] = kernel.udpBitsPerSecond / 1e6;
    state.counters["udp_ratio"] = ratio(userSpace.udpBitsPerSecond, kernel.udpBitsPerSecond);
    state.counters["helper_cpu_s_per_Gbit_user"] = cpuPerGigabit(userSpace);
    state.counters["helper_cpu_s_per_Gbit_kernel"] = cpuPerGigabit(kernel);
    state.counters["ping_p50_ms_user"] = userSpace.pingP50Ms;
    state.counters["ping_p50_ms_kernel"] = kernel.pingP50Ms;
    state.counters["ping_p50_added_ms"] = userSpace.pingP50Ms - kernel.pingP50Ms;
}
BENCHMARK(BM_UserSpaceNatAgainstKernelNat)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
