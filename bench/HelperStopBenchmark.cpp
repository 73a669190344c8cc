// RESET_HELPER with running tunnels against real quillmere-wireguard-go processes: the time with ten
// tunnels against the time with one, in the same run. Runs as root, in network and mount namespaces of
// its own.
#include <benchmark/benchmark.h>

#include <string>

#include "IsolatedHelper.h"

namespace {

IsolatedHelper& helperUnderTest() {
    static IsolatedHelper helper;
    return helper;
}

void BM_ResetHelperWithTunnels(benchmark::State& state) {
    auto& helper = helperUnderTest();
    if (!helper.problem().empty()) {
        state.SkipWithError(helper.problem().c_str());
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
