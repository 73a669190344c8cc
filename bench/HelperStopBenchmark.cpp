// RESET_HELPER with running tunnels against real quillmere-wireguard-go processes: the time with ten
// tunnels against the time with one, in the same run. Runs as root, in network and mount namespaces of
// its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Helper/IPCListener/Win/UnavailableNetworkConfiguration.h"
#include "Helper/IPCListener/Win/UnavailablePacketServices.h"
#include "Helper/IPCListener/Win/WireGuardHelperWin.h"
#include "IsolatedNamespaces.h"

namespace {

class HelperUnderTest {
public:
    static HelperUnderTest& instance() {
        static HelperUnderTest helper;
        return helper;
    }

    std::string problem;

    std::u16string request(const std::u16string& text) {
        std::u16string reply;
        helper_->handleRequest(Os::PeerCredentials{}, text, reply);
        return reply;
    }

private:
    HelperUnderTest() {
        problem = isolateInOwnNamespaces();
        if (!problem.empty()) return;
        HelperSettings settings;
        settings.socketPath = "/run/wireguard/helper-benchmark.sock";
        settings.wireguardGoCommand = {QUILLMERE_WIREGUARD_GO_PATH};
        helper_ = std::make_unique<WireGuardHelperWin>(settings, std::make_unique<UnavailableNetworkConfiguration>(),
                                                       std::make_unique<UnavailablePacketServices>());
    }

    std::unique_ptr<WireGuardHelperWin> helper_;
};

void BM_ResetHelperWithTunnels(benchmark::State& state) {
    auto& helper = HelperUnderTest::instance();
    if (!helper.problem.empty()) {
        state.SkipWithError(helper.problem.c_str());
        return;
    }
    const auto tunnels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        for (int index = 0; index < tunnels; ++index) {
            if (!helper.request(u"CREATE_INTERFACE").starts_with(u"INTERFACE_CREATED ")) {
                state.SkipWithError("cannot create a tunnel");
                return;
            }
        }
        state.ResumeTiming();
        if (helper.request(u"RESET_HELPER") != u"HELPER_RESET") state.SkipWithError("RESET_HELPER failed");
    }
}

}  // namespace

BENCHMARK(BM_ResetHelperWithTunnels)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
