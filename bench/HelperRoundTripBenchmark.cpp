// Round trip of a small command (PING) to a running helper service over its socket, with the p50 and
// p99 of the single round trips reported as counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/UnavailableNetworkConfiguration.h"
#include "Helper/IPCListener/Win/PacketServices/UnavailablePacketServices.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "IPC/PipeFrame.h"
#include "Os/UnixSocketConnection.h"

namespace {

constexpr auto kReplyLimit = std::chrono::seconds(5);

// Takes the samples by value because nth_element reorders them; the caller's vector keeps its
// order. The index is rounded down: of 100 samples, 0.50 gives 49.5 and picks index 49, 0.99 gives
// 98.01 and picks 98. With no samples, as when the connection was never made, the result is 0.
double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

void BM_HelperPingRoundTrip(benchmark::State& state) {
    char pattern[] = "/tmp/quillmere-helper-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string directory = pattern;
    HelperSettings settings;
    settings.socketPath = directory + "/helper.sock";
    WireGuardHelperWin helper(settings, std::make_unique<UnavailableNetworkConfiguration>(),
                              std::make_unique<UnavailablePacketServices>());
    std::thread service([&helper] { helper.run(); });

    std::optional<Os::UnixSocketConnection> connection;
    std::string error;
    // The service thread may not be listening yet, so connecting is retried up to 500 times with
    // 10 ms between tries, about five seconds of waiting.
    for (int attempt = 0; attempt < 500 && !connection; ++attempt) {
        connection = Os::UnixSocketConnection::connectTo(settings.socketPath, error);
        if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string request = PipeFrame::encode(u"PING");
    const std::string expected = PipeFrame::encode(u"PONG");
    // Sized like the expected frame, since readExact is asked for exactly that many bytes.
    std::string reply(expected.size(), '\0');
    std::vector<double> microseconds;
    for (auto _ : state) {
        // Checked inside the loop so that a failed connection still reaches the shutdown below;
        // returning earlier would destroy a joinable std::thread, which terminates the process.
        if (!connection) {
            state.SkipWithError(("cannot connect: " + error).c_str());
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        const bool ok = connection->writeAll(request, kReplyLimit).status == Os::UnixSocketConnection::Status::Ok &&
                        connection->readExact(reply.data(), reply.size(), kReplyLimit).status ==
                            Os::UnixSocketConnection::Status::Ok &&
                        reply == expected;
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        if (!ok) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    state.counters["p50_us"] = percentile(microseconds, 0.50);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
    // The order matters: the service thread uses helper by reference, so it is told to stop and
    // joined before helper leaves scope, and the directory holding the socket goes last.
    connection.reset();
    helper.requestStop();
    service.join();
    std::filesystem::remove_all(directory);
}

}  // namespace

BENCHMARK(BM_HelperPingRoundTrip)->Unit(benchmark::kMicrosecond);
