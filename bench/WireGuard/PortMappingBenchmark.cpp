// Time from startPortForwarding to a UPnP mapping in force on the NAT lab's miniupnpd, against Debian's
// upnpc -a making the same mapping from the same namespace (counter "ratio_to_upnpc"). Both discover the
// gateway first. Needs root for the lab.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "NatLabFixture.h"
#include "WireGuard/PortForwardingManager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using A = QuillmereTest::NatLabAddresses;

constexpr int kPort = 33535;

class GatewayLab : public QuillmereTest::NatLabFixture<> {
public:
    void TestBody() override {}

    // Empty when the lab stands, else why not.
    std::string open() {
        if (::geteuid() != 0) return "needs root for network namespaces";
        SetUp();
        if (scratchDirectory().empty()) return "network namespaces are not available";
        lab = buildNatLab(QuillmereTest::NatKind::UpnpGateway);
        startGateway(lab);
        return {};
    }
    void close() { TearDown(); }

    // Seconds until the manager's mapping is in force; the mapping is removed again afterwards.
    double managerSeconds() {
        std::unique_ptr<WireGuard::PortForwardingManager> manager;
        const auto began = Clock::now();
        runInNamespace(lab.client, [&] {
            manager = std::make_unique<WireGuard::PortForwardingManager>(nullptr);
            manager->startPortForwarding("utun0", kPort);
        });
        while (!manager->activeMapping("utun0")) std::this_thread::sleep_for(1ms);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        manager.reset();
        return seconds;
    }

    double upnpcSeconds() {
        const std::string port = std::to_string(kPort);
        const auto began = Clock::now();
        const auto added = run(lab.client, {"upnpc", "-e", "Quillmere", "-a", A::kClient, port, port, "UDP", "3600"});
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        run(lab.client, {"upnpc", "-d", port, "UDP"});
        return added.succeeded() ? seconds : -1;
    }

    NatLab lab;
};

void BM_UpnpMapping(benchmark::State& state) {
    GatewayLab lab;
    if (const std::string problem = lab.open(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    double managerTotal = 0;
    double referenceTotal = 0;
    for (auto _ : state) {
        const double seconds = lab.managerSeconds();
        state.SetIterationTime(seconds);
        managerTotal += seconds;
        state.PauseTiming();
        const double reference = lab.upnpcSeconds();
        state.ResumeTiming();
        if (reference < 0) {
            state.SkipWithError("upnpc could not map the port");
            break;
        }
        referenceTotal += reference;
    }
    state.counters["upnpc_ms"] = 1000 * referenceTotal / static_cast<double>(state.iterations());
    state.counters["ratio_to_upnpc"] = managerTotal / referenceTotal;
    lab.close();
}
BENCHMARK(BM_UpnpMapping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
