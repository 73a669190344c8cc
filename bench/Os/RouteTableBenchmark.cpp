// Putting a long route list on an interface: the route table's batch against the reference of one ip
// process to delete and one to add each route, as routes were installed before. Both run in a network
// namespace of this process's own (needs root), which goes with the process. Counters: batch_ms,
// processes_ms and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/IpCommand.h"
#include "Os/NetworkInterface.h"
#include "Os/RouteTable.h"

namespace {

constexpr const char* kLink = "bench0";

std::string prefix(std::size_t index) {
    return "10." + std::to_string(16 + index / 256) + "." + std::to_string(index % 256) + ".0/24";
}

bool runIp(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{Os::IpCommand::toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Os::CommandRunner::run(argv, {}).succeeded();
}

// A namespace of this thread's own with an up link to put routes on; its interface index.
int enterBenchNamespace() {
    static int index = [] {
        if (::unshare(CLONE_NEWNET) != 0) return 0;
        if (!runIp({"link", "add", kLink, "type", "veth", "peer", "name", "bench1"}) ||
            !runIp({"link", "set", kLink, "up"}) || !runIp({"link", "set", "bench1", "up"})) {
            return 0;
        }
        return Os::NetworkInterface::indexOf(kLink).value_or(0);
    }();
    return index;
}

double millisecondsSince(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void BM_InstallRoutes(benchmark::State& state) {
    const int index = enterBenchNamespace();
    if (index == 0) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<Os::Ipv4Route> routes;
    for (std::size_t position = 0; position < count; ++position) {
        const std::string text = prefix(position);
        in_addr destination{};
        ::inet_pton(AF_INET, text.substr(0, text.find('/')).c_str(), &destination);
        Os::Ipv4Route route;
        route.destination = destination.s_addr;
        route.prefixLength = 24;
        route.interfaceIndex = index;
        routes.push_back(route);
    }
    double batchMs = 0;
    double processesMs = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        Os::RouteTable::removeOwnIpv4(routes);
        for (const int result : Os::RouteTable::addOwnIpv4(routes)) {
            if (result != 0) state.SkipWithError("the batch was refused");
        }
        batchMs += millisecondsSince(started);
        Os::RouteTable::removeOwnIpv4(routes);

        started = std::chrono::steady_clock::now();
        const std::string protocol = std::to_string(Os::RouteTable::kOwnRouteProtocol);
        for (std::size_t position = 0; position < count; ++position) {
            runIp({"-4", "route", "del", prefix(position), "dev", kLink, "proto", protocol});
            if (!runIp({"-4", "route", "add", prefix(position), "dev", kLink, "proto", protocol})) {
                state.SkipWithError("ip refused a route");
            }
        }
        processesMs += millisecondsSince(started);
        Os::RouteTable::removeOwnIpv4(routes);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["batch_ms"] = batchMs / iterations;
    state.counters["processes_ms"] = processesMs / iterations;
    state.counters["processes_per_batch"] = batchMs > 0 ? processesMs / batchMs : 0;
}

}  // namespace

BENCHMARK(BM_InstallRoutes)->Arg(16)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);
