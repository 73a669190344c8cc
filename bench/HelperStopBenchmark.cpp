// RESET_HELPER with ten running tunnels against RESET_HELPER with one, in turns in the same run, against real
// quillmere-wireguard-go processes. The tunnels are stopped one after another, each with its own wait for its
// end and its own 500 ms pause after it, so ten cost about ten times one. Runs as root, in network and mount
// namespaces of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "IsolatedHelper.h"

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

IsolatedHelper& helperUnderTest() {
    static IsolatedHelper helper;
    return helper;
}

// How long RESET_HELPER takes with this many tunnels running; absent when they cannot be made or reset.
std::optional<Milliseconds> timeReset(IsolatedHelper& helper, int tunnels) {
    for (int index = 0; index < tunnels; ++index) {
        if (!helper.request(u"CREATE_INTERFACE").starts_with(u"INTERFACE_CREATED ")) return std::nullopt;
    }
    const auto asked = std::chrono::steady_clock::now();
    if (helper.request(u"RESET_HELPER") != u"HELPER_RESET") return std::nullopt;
    return std::chrono::steady_clock::now() - asked;
}

void BM_ResetHelperTenTunnelsAgainstOne(benchmark::State& state) {
    auto& helper = helperUnderTest();
    if (!helper.problem().empty()) {
        state.SkipWithError(helper.problem().c_str());
        return;
    }
    Milliseconds oneTotal{0};
    Milliseconds tenTotal{0};
    for (auto _ : state) {
        const auto one = timeReset(helper, 1);
        const auto ten = timeReset(helper, 10);
        if (!one || !ten) {
            state.SkipWithError("cannot create the tunnels or reset the helper");
            return;
        }
        oneTotal += *one;
        tenTotal += *ten;
        state.SetIterationTime(std::chrono::duration<double>(*ten).count());
    }
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["one_ms"] = oneTotal.count() / rounds;
    state.counters["ten_ms"] = tenTotal.count() / rounds;
    state.counters["ratio"] = tenTotal / oneTotal;
}

}  // namespace

BENCHMARK(BM_ResetHelperTenTunnelsAgainstOne)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
